# Writes the page's files into a C++ source file as byte arrays, so that the program carries its
# page with it. Run by the build (cmake -P) whenever a file under the page folder changes:
#   cmake -DPAGE_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_page.cmake
file(GLOB names RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT names)
set(arrays "")
set(table "")
set(index 0)
foreach(name ${names})
  if(IS_DIRECTORY ${PAGE_DIR}/${name})
    continue()
  endif()
  file(READ ${PAGE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Sixteen bytes a line: "0x3c,0x21,..."
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 sixteen)
  string(REGEX REPLACE "(${sixteen})" "\\1\n" bytes "${bytes}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND arrays "const unsigned char file_${index}[] = {\n${bytes}};\n")
  string(APPEND table "    {\"${name}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Written by src/panel/embed_page.cmake from src/panel/page/; not to be edited.
#include \"panel/page_files.hpp\"

namespace velarix::panel {

namespace {

${arrays}
const PageFile files[] = {
${table}};

}  // namespace

std::span<const PageFile> page_files() { return files; }

}  // namespace velarix::panel
")
file(WRITE ${OUTPUT} "${text}")
