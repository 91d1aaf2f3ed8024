#include "cache/time_code.h"

#include <cmath>

#include "core/date_time.h"
#include "core/error.h"

namespace zelt {
namespace {

constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMinutesPerDay = 1440;

// Floor division and a modulo that is never negative, so a clock set back
// before the start still gives codes that count on consistently.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

char DigitOf(int64_t value) {
  return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

// The value of one code character, or -1.
int ValueOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

int64_t CodeMinutes(std::string_view code) {
  if (code.size() < 3) throw TimeEncodeError("Invalid argument to time encode");
  int64_t minutes = 0;
  for (size_t i = 0; i < 3; ++i) {
    const int value = ValueOf(code[i]);
    if (value < 0) throw TimeEncodeError("Invalid argument to time encode");
    minutes = minutes * 36 + value;
  }
  return minutes;
}

}  // namespace

int64_t DurationMs(double days) { return std::llround(days * kMsPerDay); }

int64_t ElapsedMinutes(double elapsed) { return FloorDiv(DurationMs(elapsed), kMsPerMinute); }

std::string EncodeTimeCode(double elapsed) {
  const int64_t m = FloorMod(ElapsedMinutes(elapsed), kTimeCodeCycleMinutes);
  return {DigitOf(m / 1296), DigitOf(m / 36 % 36), DigitOf(m % 36)};
}

double DecodeTimeCode(std::string_view code) {
  return static_cast<double>(CodeMinutes(code)) / kMinutesPerDay;
}

int64_t PageAgeMs(std::string_view code, int64_t now_elapsed_ms) {
  const int64_t now_minute = FloorDiv(now_elapsed_ms, kMsPerMinute);
  int64_t minutes_ago = FloorMod(now_minute - CodeMinutes(code), kTimeCodeCycleMinutes);
  if (minutes_ago > kTimeCodeCycleMinutes - kMinutesPerDay) {
    minutes_ago -= kTimeCodeCycleMinutes;  // a code from ahead of the clock
  }
  return minutes_ago * kMsPerMinute + FloorMod(now_elapsed_ms, kMsPerMinute);
}

}  // namespace zelt
