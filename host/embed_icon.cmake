# Writes INPUT (a PNG) as the C++ byte array orv::host::kWindowIcon into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from icons/128x128.png; do not edit.\n#include <cstddef>\nnamespace orv::host {\nextern const unsigned char kWindowIcon[] = {${bytes}};\nextern const std::size_t kWindowIconSize = ${size};\n}\n")
