/*
 * Tests date values counted in days: encoding of known dates and times, formatting with either
 * separator, rounding near midnight, the locale's separators, Now against localtime_r, and
 * replacing the clock.
 */
#include "core/date_time.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/error.h"

namespace zelt {
namespace {

TEST(DateTimeTest, EncodesDaysSince1899) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0);
  // The count starts at 30 December 1899, two days before 1 January 1900.
  EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2);
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), 25569);
  EXPECT_DOUBLE_EQ(EncodeDate(2026, 12, 7), 46363);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), TimeEncodeError);
  EXPECT_THROW(EncodeTime(0, 60, 0, 0), TimeEncodeError);
  EXPECT_THROW(EncodeTime(0, 0, -1, 0), TimeEncodeError);
}

TEST(DateTimeTest, FormatsMomentsAndDurations) {
  const double moment = EncodeDate(2026, 12, 7) + EncodeTime(19, 40, 5, 0);
  EXPECT_EQ(FormatMoment(moment, '.', ':'), "07.12.2026 19:40:05");
  EXPECT_EQ(FormatMoment(moment, '/', ':'), "07/12/2026 19:40:05");
  EXPECT_EQ(FormatDuration(EncodeTime(3, 0, 0, 0), ':'), "03:00:00");
  // A hair below midnight rounds to the whole second, never to 23:59:60.
  EXPECT_EQ(FormatMoment(EncodeDate(2026, 1, 1) - 1e-10, '.', ':'), "01.01.2026 00:00:00");
  const DateTimeFields f = DecodeDateTime(moment + EncodeTime(0, 0, 0, 250));
  EXPECT_EQ(f.ms, 250);
  EXPECT_EQ(f.second, 5);
}

TEST(DateTimeTest, LocaleSeparators) {
  std::setlocale(LC_TIME, "C");
  EXPECT_EQ(LocaleDateSeparator(), '/');
  EXPECT_EQ(LocaleTimeSeparator(), ':');
  // The Russian locale may not be installed; its check is then skipped.
  if (std::setlocale(LC_TIME, "ru_RU.UTF-8") != nullptr) {
    EXPECT_EQ(LocaleDateSeparator(), '.');
    EXPECT_EQ(LocaleTimeSeparator(), ':');
  }
  // Restores C so that later tests see the default separators.
  std::setlocale(LC_TIME, "C");
}

TEST(DateTimeTest, NowIsLocalTime) {
  // Against the C library's own reading of the same moment.
  const time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  const double expected =
      EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
      EncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, 0);
  // Two seconds as a fraction of a day allow for a second boundary between time() and Now().
  EXPECT_NEAR(Now(), expected, 2.0 / 86400);
  EXPECT_NEAR(Now(), expected, 2.0 / 86400);  // the second reading comes from the cache
}

// 46363 is 7 December 2026 and 0.25 day is 06:00.
double FixedClock() { return 46363.25; }

TEST(DateTimeTest, ClockCanBeReplaced) {
  SetClockForTest(&FixedClock);
  EXPECT_DOUBLE_EQ(Now(), 46363.25);
  // After nullptr, Now reads the system clock again and must return a real present-day value.
  SetClockForTest(nullptr);
  EXPECT_GT(Now(), EncodeDate(2020, 1, 1));
}

}  // namespace
}  // namespace zelt
