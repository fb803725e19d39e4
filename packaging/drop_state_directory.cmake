# CPack step before the package is made: the install step lays out the state directory under
# /var/lib/nvkqdx, which the agent writes to at run time; the package leaves it out and its
# postinst makes it instead, so that dpkg never owns, replaces or removes the agent's files.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  message(FATAL_ERROR "no staging directory to make the package from")
endif()
file(REMOVE_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/var")
