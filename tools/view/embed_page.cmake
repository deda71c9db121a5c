# Turns the page (INPUT) into a C++ source (OUTPUT) that defines
# ircam::view::Page(), so the viewer serves it from memory.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from tools/view/page.html at build time; do not edit.\n"
"#include <string_view>\n\n"
"namespace ircam::view {\n\n"
"namespace {\n"
"const unsigned char kPage[] = {\n    ${bytes}0};\n"
"}  // namespace\n\n"
"std::string_view Page() { return std::string_view(reinterpret_cast<const char*>(kPage), ${size}); }\n\n"
"}  // namespace ircam::view\n")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
