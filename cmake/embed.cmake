# Turns a file into a C++ unit defining one std::string_view constant: cmake -DINPUT= -DOUTPUT= -DNAME= -P embed.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; edit that file instead.
#include <string_view>

namespace {
const unsigned char data[] = {
${bytes}0x00};
}

extern const std::string_view ${NAME}(reinterpret_cast<const char*>(data), ${size});
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
