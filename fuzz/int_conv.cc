// The integer reading against a slow reference: whatever the text, the two
// agree, and nothing overflows on the way.

#include "core/int_conv.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Reference reader that skips leading blanks, takes one optional sign, then a "$", "x", "X", "0x"
// or "0X" prefix for base 16, and needs at least one digit with nothing after it; any other text
// gives nullopt.
std::optional<int32_t> Reference(std::string_view text) {
  size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  int base = 10;
  if (text.substr(i, 1) == "$" || text.substr(i, 1) == "x" || text.substr(i, 1) == "X") {
    base = 16;
    i += 1;
  } else if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") {
    base = 16;
    i += 2;
  }
  const std::string digits(text.substr(i));
  // A sign or prefix with no digits, such as "-" or "0x", is rejected.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    const bool ok =
        base == 10 ? (c >= '0' && c <= '9') : std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) return std::nullopt;
  }
  if (base == 16) {
    // Unsigned arithmetic wraps, so only the low 32 bits survive: "$FFFFFFFF" gives 0xFFFFFFFF,
    // which is -1 as int32_t.
    uint32_t value = 0;
    for (char c : digits)
      value = value * 16 + static_cast<uint32_t>(std::stoi(std::string(1, c), nullptr, 16));
    return static_cast<int32_t>(negative ? 0u - value : value);
  }
  // Decimal: compare digit strings, free of any integer width.
  const size_t first = digits.find_first_not_of('0');
  // Leading zeros are stripped so that "000123" compares as "123"; all zeros become "0".
  const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
  const std::string limit = negative ? "2147483648" : "2147483647";
  // Equal-length digit strings compare like numbers, so "-2147483648" is accepted while
  // "2147483648" is rejected.
  if (significant.size() > limit.size() ||
      (significant.size() == limit.size() && significant > limit)) {
    return std::nullopt;
  }
  // At most ten digits remain here, so the value fits in long long before the sign is applied.
  const long long magnitude = std::stoll(significant);
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (zelt::ParseInteger(text) != Reference(text)) std::abort();
  return 0;
}
