# CPack step before the package is made: the install step lays out the state directory under
# /var/lib/nvkqdx, which the agent writes to at run time; the package leaves it out and its
# postinst makes it instead, so that dpkg never owns, replaces or removes the agent's files.
file(GLOB_RECURSE staged_state LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/var/lib/nvkqdx")
file(REMOVE_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/var" ${staged_state})
