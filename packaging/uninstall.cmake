# Uninstall step (cmake -P): removes what the install of this build wrote, as its manifest lists
# it: programs, library, pages, the systemd unit, the agent directory's links, the App Paths entry
# of the registry file, and the setup password kept beside the library. The agent's state (its
# agent directory with results, baseline and logs, the rest of the system directory) stays
# unless NVKQ_PURGE is ON. Directories the install made are removed once they are empty.
#
#   NVKQ_MANIFEST  the install manifest; the environment variable NVKQ_INSTALL_MANIFEST, when
#                  set, names another (a copy kept from an earlier install)
#   NVKQ_PURGE     ON: also the agent directory, registry.ini, windows/, run/ and tls/
#   DESTDIR        (environment) the staging root of an install made with one: the manifest
#                  lists the paths without it
if(NOT "$ENV{NVKQ_INSTALL_MANIFEST}" STREQUAL "")
  set(NVKQ_MANIFEST "$ENV{NVKQ_INSTALL_MANIFEST}")
endif()
if(NOT EXISTS "${NVKQ_MANIFEST}")
  message(FATAL_ERROR "${NVKQ_MANIFEST} is missing: nothing was installed from this build, "
                      "or the record of it is gone")
endif()
file(STRINGS "${NVKQ_MANIFEST}" installed)
string(REGEX REPLACE "/+$" "" destdir "$ENV{DESTDIR}")

set(program_dir "")
set(state_dir "")
foreach(path IN LISTS installed)
  if(path MATCHES "^(.*)/nvkqdxag$")
    set(program_dir "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^(.*)/registry\\.ini$")
    set(state_dir "${CMAKE_MATCH_1}")
  endif()
endforeach()

# The prefix, when the programs lie in <prefix>/lib/nvkqdx and it is one of the install's own:
# under the prefixes every system has, only the install's own folders are ever removed.
set(prefix "")
if(program_dir MATCHES "^(.*)/lib/nvkqdx$" AND NOT CMAKE_MATCH_1 MATCHES "^(/usr|/usr/local)?$")
  set(prefix "${CMAKE_MATCH_1}")
endif()

# True when `path` lies strictly below `directory`.
function(lies_below path directory result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT directory STREQUAL "")
    string(LENGTH "${directory}/" length)
    string(LENGTH "${path}" path_length)
    if(path_length GREATER length)
      string(SUBSTRING "${path}" 0 ${length} head)
      if(head STREQUAL "${directory}/")
        set(${result} TRUE PARENT_SCOPE)
      endif()
    endif()
  endif()
endfunction()

# True when the uninstall may remove the directory (a path as on disk) once it is empty: the
# program and state directories and what lies below them, what lies below a prefix of the
# install's own, and what lies below DESTDIR.
function(may_remove_directory directory result)
  set(${result} FALSE PARENT_SCOPE)
  foreach(own IN ITEMS "${program_dir}" "${state_dir}")
    if(NOT own STREQUAL "" AND directory STREQUAL "${destdir}${own}")
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endforeach()
  set(roots "${destdir}")
  foreach(own IN ITEMS "${program_dir}" "${state_dir}" "${prefix}")
    if(NOT own STREQUAL "")
      list(APPEND roots "${destdir}${own}")
    endif()
  endforeach()
  foreach(root IN LISTS roots)
    lies_below("${directory}" "${root}" below)
    if(below)
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Takes the App Paths entry out of the registry file (its lines keep their CR LF, which CMake's
# own file reading would drop); removes the file when nothing else is left.
function(remove_app_paths_entry registry)
  if(NOT EXISTS "${registry}")
    return()
  endif()
  set(ENV{NVKQ_KEY}
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\APP PATHS\\NVKQDXAG.EXE]")
  set(rest "${registry}.uninstall")
  execute_process(
    COMMAND awk "/^\\[/ { name = toupper($0); sub(/\\r$/, \"\", name); skip = name == ENVIRON[\"NVKQ_KEY\"] } !skip { print }"
            "${registry}"
    OUTPUT_FILE "${rest}" RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${rest}")
    message(FATAL_ERROR "cannot take the App Paths entry out of ${registry}")
  endif()
  file(READ "${rest}" left)
  string(STRIP "${left}" left)
  if(left STREQUAL "")
    file(REMOVE "${registry}")
    message(STATUS "Removed ${registry}")
  else()
    # Written over the file rather than renamed onto it: the file keeps its owner and mode.
    execute_process(COMMAND cp -- "${rest}" "${registry}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot write ${registry}")
    endif()
    message(STATUS "Removed the App Paths entry from ${registry}")
  endif()
  file(REMOVE "${rest}")
endfunction()

set(directories "")
macro(forget path)
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    file(REMOVE "${path}")
    message(STATUS "Removed ${path}")
  endif()
  get_filename_component(parent "${path}" DIRECTORY)
  list(APPEND directories "${parent}")
endmacro()

foreach(path IN LISTS installed)
  set(path "${destdir}${path}")
  if(path MATCHES "/registry\\.ini$")
    remove_app_paths_entry("${path}")
    get_filename_component(parent "${path}" DIRECTORY)
    list(APPEND directories "${parent}")
  elseif(NOT IS_DIRECTORY "${path}" OR IS_SYMLINK "${path}")
    forget("${path}")
  endif()
endforeach()

# The setup password belongs to the library beside it, which is gone.
if(NOT program_dir STREQUAL "")
  forget("${destdir}${program_dir}/NvkMC.pwd")
endif()

if(NVKQ_PURGE AND NOT state_dir STREQUAL "")
  foreach(name agent windows run tls)
    if(EXISTS "${destdir}${state_dir}/${name}")
      file(REMOVE_RECURSE "${destdir}${state_dir}/${name}")
      message(STATUS "Removed ${destdir}${state_dir}/${name}/")
    endif()
  endforeach()
  forget("${destdir}${state_dir}/registry.ini")
  list(APPEND directories "${destdir}${state_dir}")
endif()

# Deepest first, each with the parents it leaves empty; rmdir removes only empty ones.
list(REMOVE_DUPLICATES directories)
list(SORT directories ORDER DESCENDING)
foreach(directory IN LISTS directories)
  while(IS_DIRECTORY "${directory}" AND NOT IS_SYMLINK "${directory}")
    may_remove_directory("${directory}" allowed)
    if(NOT allowed)
      break()
    endif()
    execute_process(COMMAND rmdir -- "${directory}" RESULT_VARIABLE failed
                    OUTPUT_QUIET ERROR_QUIET)
    if(failed)
      break()
    endif()
    get_filename_component(directory "${directory}" DIRECTORY)
  endwhile()
endforeach()

if(NOT state_dir STREQUAL "" AND EXISTS "${destdir}${state_dir}")
  message(STATUS "Kept the agent's state in ${destdir}${state_dir} (results, baseline, logs); "
                 "the target \"purge\" removes it")
endif()
