# Writes OUTPUT: a C++ source holding every INPUT_DIR/*.txt as bytes, with its language key taken
# from the number that begins the file name ("09_english.txt" is key 9), as the array
# `NAMESPACE::ARRAY` of platform::StringTableSource (platform/resource_data.h) that the string
# table set reads. Used for the agent's tables and for the diagnostics program's.
file(GLOB tables ${INPUT_DIR}/*.txt)
list(SORT tables)
set(body "// Generated from ${INPUT_DIR}; do not edit.\n#include \"platform/resource_data.h\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(entries "")
set(index 0)
foreach(table ${tables})
  get_filename_component(name ${table} NAME)
  string(REGEX MATCH "^[0-9]+" key "${name}")
  math(EXPR key "${key}")
  file(READ ${table} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR byteCount "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char table${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "  {${key}, table${index}, ${byteCount}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nextern const platform::StringTableSource ${ARRAY}[];\nconst platform::StringTableSource ${ARRAY}[] = {\n${entries}  {0, nullptr, 0}};\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT} "${body}")
