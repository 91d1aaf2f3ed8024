#pragma once
// The one integer reading of the program, shared by the settings and by the
// port of a request URL: optional leading blanks, an optional sign, then
// decimal digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X".
// Nothing may follow. A decimal value must fit in a signed 32-bit integer;
// a hexadecimal one is taken modulo 2^32.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelt {

// The value of `text`, or nothing when the text is not a number by the rule
// above (the empty text included). Never throws.
std::optional<int32_t> ParseInteger(std::string_view text);

}  // namespace zelt
