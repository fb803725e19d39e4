# Install step: the systemd unit for the install-time prefix, the writable agent directory with
# links to the installed diagnostics program and pages, and the App Paths entry that tells the
# agent where that directory is. Safe to repeat. What it writes goes into the install manifest,
# so that the uninstall target finds it.
set(program_dir "${CMAKE_INSTALL_PREFIX}/lib/nvkqdx")
set(state_dir "${NVKQ_INSTALL_STATE_DIR}")
if(state_dir STREQUAL "")
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
    set(state_dir /var/lib/nvkqdx)
  else()
    set(state_dir "${CMAKE_INSTALL_PREFIX}/var/lib/nvkqdx")
  endif()
endif()

# Under /var/lib the service manager creates and owns the directory (StateDirectory=); anywhere
# else it is named writable for the otherwise read-only file system.
if(state_dir MATCHES "^/var/lib/(.+)$")
  set(NVKQ_UNIT_STATE_DIRECTORY "StateDirectory=${CMAKE_MATCH_1}\nStateDirectoryMode=0700")
else()
  set(NVKQ_UNIT_STATE_DIRECTORY "ReadWritePaths=${state_dir}")
endif()
set(NVKQ_PROGRAM_DIR "${program_dir}")
set(NVKQ_STATE_DIR "${state_dir}")
# Staged per destination, so that installs of one build to several places do not meet.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staged "${NVKQ_UNIT_STAGING}/${destination}")
configure_file("${NVKQ_UNIT_TEMPLATE}" "${staged}/NvkQdxWebAgent.service" @ONLY)
set(unit_dir "${NVKQ_SYSTEMD_UNIT_DIR}")
if(NOT "$ENV{NVKQ_SYSTEMD_UNIT_DIR}" STREQUAL "")
  set(unit_dir "$ENV{NVKQ_SYSTEMD_UNIT_DIR}")
endif()
if(unit_dir STREQUAL "")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
# file(INSTALL) adds DESTDIR and records the file in the manifest by itself.
file(INSTALL "${staged}/NvkQdxWebAgent.service" DESTINATION "${unit_dir}")

set(agent "$ENV{DESTDIR}${state_dir}/agent")
file(MAKE_DIRECTORY "${agent}")
# The agent starts the diagnostics program in this directory and serves the pages from here;
# the program finds its exchange files through its working directory, not through the link.
foreach(name NVKDIAG.EXE html)
  file(CREATE_LINK "${program_dir}/${name}" "${agent}/${name}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${state_dir}/agent/${name}")
endforeach()

set(registry "$ENV{DESTDIR}${state_dir}/registry.ini")
set(key "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\NVKQDXAG.EXE]")
set(entry "${key}\r\nPath=${state_dir}/agent\r\n")
if(EXISTS "${registry}")
  file(READ "${registry}" current)
  string(FIND "${current}" "App Paths\\NVKQDXAG.EXE]" found)
  if(found EQUAL -1)
    file(APPEND "${registry}" "${entry}")
  endif()
else()
  file(WRITE "${registry}" "${entry}")
endif()
# Listed like a file, though the uninstall removes only the entry from it (and the file once
# nothing else is left): the agent keeps values of its own there. The manifest lists paths
# without DESTDIR, as CMake lists the files it installs.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${state_dir}/registry.ini")
message(STATUS "Agent directory: ${agent}")
message(STATUS "systemd unit: $ENV{DESTDIR}${unit_dir}/NvkQdxWebAgent.service")
