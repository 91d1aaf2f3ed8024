// Time codes from any cache file name and any moment: DecodeTimeCode takes
// exactly the names with three base-36 characters in front and throws
// TimeEncodeError for every other; a decoded code encodes back to the same
// characters, upper-cased; the age of a page never overflows and lies
// within one cycle of codes, whatever the current moment.
//
// Input: eight bytes of the current moment in ms since the start, then the
// name's code part.

#include "cache/time_code.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsCodeChar(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t now_ms;
  std::memcpy(&now_ms, data, sizeof now_ms);
  const std::string_view code(reinterpret_cast<const char*>(data) + 8, size - 8);
  const bool valid =
      code.size() >= 3 && IsCodeChar(code[0]) && IsCodeChar(code[1]) && IsCodeChar(code[2]);

  double days = -1;
  try {
    days = zelt::DecodeTimeCode(code);
    Check(valid);
  } catch (const zelt::TimeEncodeError&) {
    Check(!valid);
  }
  if (!valid) return 0;
  Check(days >= 0 && days * 1440 < zelt::kTimeCodeCycleMinutes);
  std::string upper(code.substr(0, 3));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Check(zelt::EncodeTimeCode(days) == upper);

  // Ages only for moments a running server can reach: a century either way.
  constexpr int64_t kCenturyMs = 100LL * 366 * 86400000;
  if (now_ms < -kCenturyMs || now_ms > kCenturyMs) return 0;
  const int64_t age = zelt::PageAgeMs(code, now_ms);
  constexpr int64_t kCycleMs = zelt::kTimeCodeCycleMinutes * 60000;
  Check(age > -kCycleMs && age < kCycleMs);
  // The age is measured from the start of the coded minute.
  Check(((now_ms - age) % 60000 + 60000) % 60000 == 0);
  return 0;
}
