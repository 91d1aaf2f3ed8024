#include "core/date_time.h"

#include <langinfo.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "core/error.h"

namespace zelt {
namespace {

std::atomic<ClockFunction> test_clock{nullptr};

// Days from 1970-01-01 to a civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 counted from 1899-12-30

// The first punctuation character of a strftime pattern such as "%d.%m.%Y".
char SeparatorOf(const char* format, char fallback) {
  if (format == nullptr) return fallback;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p == '%') {
      if (p[1] == '\0') break;
      ++p;
      if (*p == 'E' || *p == 'O') ++p;  // modifiers of the next conversion
      if (*p == '\0') break;
      continue;
    }
    if (*p != ' ') return *p;
  }
  return fallback;
}

}  // namespace

// The offset of local time from UTC, in seconds, for one quarter hour of
// UTC time. Every client request reads the clock, and localtime_r takes a
// process-wide lock; offsets change only on quarter-hour boundaries (summer
// time, the zones of the world), so one reading per quarter hour serves all.
// Quarter and offset share one atomic word, so they are always read as a pair:
// the quarter in the high bits, the offset + 2^19 in the low 20 bits.
std::atomic<int64_t> offset_cache{-1};

int64_t LocalOffsetSeconds(time_t utc) {
  const int64_t quarter = static_cast<int64_t>(utc) / 900;
  const int64_t cached = offset_cache.load(std::memory_order_relaxed);
  if (cached >= 0 && (cached >> 20) == quarter) return (cached & 0xFFFFF) - (1 << 19);
  tm local{};
  localtime_r(&utc, &local);
  offset_cache.store((quarter << 20) | (local.tm_gmtoff + (1 << 19)), std::memory_order_relaxed);
  return local.tm_gmtoff;
}

double Now() {
  if (ClockFunction clock = test_clock.load(std::memory_order_acquire)) return clock();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local_ms =
      (static_cast<int64_t>(now.tv_sec) + LocalOffsetSeconds(now.tv_sec)) * 1000 +
      now.tv_nsec / 1000000;
  return static_cast<double>(local_ms) / kMsPerDay + static_cast<double>(kUnixEpochDays);
}

void SetClockForTest(ClockFunction clock) { test_clock.store(clock, std::memory_order_release); }

double EncodeTime(int hours, int minutes, int seconds, int ms) {
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59 ||
      ms < 0 || ms > 999) {
    throw TimeEncodeError("Invalid argument to time encode");
  }
  return (hours * 3600000.0 + minutes * 60000.0 + seconds * 1000.0 + ms) / kMsPerDay;
}

double EncodeDate(int year, int month, int day) {
  return static_cast<double>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kUnixEpochDays);
}

DateTimeFields DecodeDateTime(double value) {
  // Whole milliseconds since the epoch of the format, so that a value a hair
  // below midnight rounds to the next day instead of showing 23:59:60.
  const int64_t total_ms = std::llround(value * kMsPerDay);
  int64_t days = total_ms / 86400000;
  int64_t ms_of_day = total_ms % 86400000;
  if (ms_of_day < 0) {
    ms_of_day += 86400000;
    --days;
  }
  DateTimeFields f{};
  CivilFromDays(days - kUnixEpochDays, &f.year, &f.month, &f.day);
  f.hour = static_cast<int>(ms_of_day / 3600000);
  f.minute = static_cast<int>(ms_of_day / 60000 % 60);
  f.second = static_cast<int>(ms_of_day / 1000 % 60);
  f.ms = static_cast<int>(ms_of_day % 1000);
  return f;
}

char LocaleDateSeparator() { return SeparatorOf(nl_langinfo(D_FMT), '/'); }
char LocaleTimeSeparator() { return SeparatorOf(nl_langinfo(T_FMT), ':'); }

std::string FormatMoment(double value, char date_separator, char time_separator) {
  const DateTimeFields f = DecodeDateTime(value);
  char text[48];
  std::snprintf(text, sizeof text, "%02d%c%02d%c%04d %02d%c%02d%c%02d", f.day, date_separator,
                f.month, date_separator, f.year, f.hour, time_separator, f.minute, time_separator,
                f.second);
  return text;
}

std::string FormatDuration(double value, char time_separator) {
  const DateTimeFields f = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%02d%c%02d%c%02d", f.hour, time_separator, f.minute,
                time_separator, f.second);
  return text;
}

}  // namespace zelt
