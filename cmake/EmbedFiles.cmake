# Writes OUTPUT, a C++ file holding each file under BASE_DIR named in FILES (paths relative to
# BASE_DIR, separated by |) as a byte array, and the table dashboard::PAGE_TABLE of them by name.
# Run as cmake -DBASE_DIR=... -DFILES=... -DOUTPUT=... -P EmbedFiles.cmake.
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(table "")
set(index 0)
foreach(name ${files})
  file(READ "${BASE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f])" "\\1\n" bytes "${bytes}")
  # An empty file still needs an array with an element.
  if(size EQUAL 0)
    set(bytes "0x00,")
  endif()
  string(APPEND arrays "const unsigned char file${index}[] = {\n${bytes}};\n")
  string(APPEND table "    {\"${name}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
  "// Made by the build from dashboard/page/ (cmake/EmbedFiles.cmake): do not edit.\n"
  "#include \"page_files.h\"\n\n"
  "namespace dashboard {\nnamespace {\n${arrays}}  // namespace\n\n"
  "extern const PageFile PAGE_TABLE[];\nextern const std::size_t PAGE_COUNT;\n"
  "const PageFile PAGE_TABLE[] = {\n${table}    {nullptr, nullptr, 0},\n};\n"
  "const std::size_t PAGE_COUNT = ${index};\n\n}  // namespace dashboard\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
