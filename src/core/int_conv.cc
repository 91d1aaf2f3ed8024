/*
 * Reads an optionally signed decimal or hexadecimal integer, skipping leading blanks and refusing
 * any leftover character. ParseInteger moves one index through the text, first past blanks, sign
 * and hex prefix, then through the digits, with HexDigitValue giving each hex digit's value or -1.
 */
#include "core/int_conv.h"

namespace zelt {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> ParseInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // A sign or prefix with nothing after it, such as "-" or "0x", also ends here.
  if (i == text.size()) return std::nullopt;  // no digit at all

  if (hex) {
    uint32_t value = 0;  // wraps: hexadecimal is read modulo 2^32
    for (; i < text.size(); ++i) {
      const int digit = HexDigitValue(text[i]);
      if (digit < 0) return std::nullopt;
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    // Negation wraps as well, so "-$10" gives 0xFFFFFFF0, read as -16.
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
  }

  // Accumulated as a magnitude so that -2147483648 fits and 2147483648 does not.
  const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit magnitude stays below limit*10+10 and cannot
    // overflow.
    if (magnitude > limit) return std::nullopt;
  }
  const int64_t value =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(value);
}

}  // namespace zelt
