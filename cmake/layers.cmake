# One static library per layer folder. nvkq_layer(NAME FOLDER DEPENDS...) builds every .cpp of
# FOLDER except a program's entry (main.cpp, or WHAT_tool.cpp for a command) into nvkq_NAME,
# linked PRIVATE to the layers below it that it names, so a call into a layer above has nothing
# to link against.
function(nvkq_layer name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(main|[a-z_]+_tool)\\.cpp$")
  add_library(nvkq_${name} STATIC ${sources})
  target_include_directories(nvkq_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  foreach(below ${ARGN})
    target_link_libraries(nvkq_${name} PRIVATE ${below})
  endforeach()
endfunction()
