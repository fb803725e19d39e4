# The Debian package: "cpack -G DEB" in a build directory (configured with BUILD_TESTING=OFF for
# a release) makes nvkqdx_<version>_<architecture>.deb from the install rules: the programs and
# document tree under /usr/lib/nvkqdx, the systemd unit, the manual pages. Its maintainer scripts
# make the state directory /var/lib/nvkqdx (the install step's layout, which the package itself
# leaves out) and reload systemd; "dpkg -i" then "systemctl enable --now NvkQdxWebAgent" installs
# the service.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nvkqdx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "nvkqdx maintainers <nvkqdx@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote hardware-diagnostics agent with web pages, a JSON API and metrics")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "nvkqdxag serves pages from which an administrator inspects a PC, tests its devices with\n"
  "the diagnostics program NVKDIAG.EXE, reads the results and compares the configuration\n"
  "record with its baseline; a token-protected JSON API and Prometheus metrics serve fleets.")
# Programs without their debugging information.
set(CPACK_STRIP_FILES ON)
# The unit and the App Paths entry name the install-time prefix: the package is installed as it
# will run, under /usr, and the staging directory comes in through DESTDIR only.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/drop_state_directory.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link (dpkg-shlibdeps), and the service manager the unit needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
# Drive self-test results need smartctl.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "smartmontools, hwdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm
  ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
