# Script mode: turns IN into a C++ source defining SYMBOL as a string_view.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT}
"// Generated from ${IN}; do not edit.
#include <string_view>
namespace corvida::resources {
namespace { constexpr char kData[] = {${bytes} '\\0'}; }
extern const std::string_view ${SYMBOL};
const std::string_view ${SYMBOL}(kData, ${size});
}  // namespace corvida::resources
")
