#include "cache/time_code.h"

#include <gtest/gtest.h>

#include "core/date_time.h"
#include "core/error.h"

namespace zelt {
namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

double Elapsed(int64_t ms) { return ms / kMsPerDay; }

TEST(TimeCodeTest, EncodesWholeMinutesSinceStart) {
  const struct {
    int64_t elapsed_ms;
    const char* code;
  } kCases[] = {
      {0, "000"},
      {59 * 1000 + 999, "000"},  // seconds are dropped
      {kMinute, "001"},
      {2 * kHour + 5 * kMinute + 40 * 1000, "03H"},  // 125 = 3 x 36 + 17
      {3 * kHour, "050"},
      {23 * kHour + 59 * kMinute + 59 * 1000, "13Z"},
      // Past the first day the count goes on instead of repeating day one.
      {kDay, "140"},
      {kDay + 2 * kHour + 5 * kMinute, "17H"},  // 1565 = 1296 + 7 x 36 + 17
      {30 * kDay, "XC0"},                       // 43200 = 33 x 1296 + 12 x 36
      {46655 * kMinute, "ZZZ"},
      {46656 * kMinute, "000"},  // one whole cycle
      {-30 * 1000, "ZZZ"},       // clock set back before the start
      {-kMinute - 1, "ZZY"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EncodeTimeCode(Elapsed(c.elapsed_ms)), c.code) << "elapsed ms: " << c.elapsed_ms;
  }
}

TEST(TimeCodeTest, DecodeGivesTheCodedMinutes) {
  EXPECT_EQ(DurationMs(DecodeTimeCode("03H")), 2 * kHour + 5 * kMinute);
  EXPECT_EQ(DurationMs(DecodeTimeCode("03h")), 2 * kHour + 5 * kMinute);
  EXPECT_EQ(DurationMs(DecodeTimeCode("13Z")), 23 * kHour + 59 * kMinute);
  EXPECT_EQ(DurationMs(DecodeTimeCode("140")), kDay);  // valid: codes go past the first day
  EXPECT_EQ(DurationMs(DecodeTimeCode("03HX")), 2 * kHour + 5 * kMinute);  // first three count
  // Every code of the cycle reads back as the minute it was made for.
  for (int64_t minute = 0; minute < kTimeCodeCycleMinutes; ++minute) {
    const std::string code = EncodeTimeCode(Elapsed(minute * kMinute + 59999));
    ASSERT_EQ(DurationMs(DecodeTimeCode(code)), minute * kMinute) << code;
  }
}

TEST(TimeCodeTest, DecodeRejectsWhatIsNoCode) {
  for (const char* code : {"", "0", "03", "-03", "0.3", "03 ", "0_3",
                           "\xC0"
                           "03",
                           "{00"}) {
    try {
      DecodeTimeCode(code);
      ADD_FAILURE() << "accepted \"" << code << "\"";
    } catch (const TimeEncodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid argument to time encode");
    }
  }
}

TEST(TimeCodeTest, PageAgeCountsFromTheCodedMinute) {
  const struct {
    const char* code;
    int64_t now_ms;
    int64_t age_ms;
  } kCases[] = {
      // Written 02:05:xx after start, seen 5:04:59 and 5:05:30 after start.
      {"03H", 5 * kHour + 4 * kMinute + 59000, 3 * kHour - 1000},
      {"03H", 5 * kHour + 5 * kMinute + 30000, 3 * kHour + 30000},
      {"000", 0, 0},
      {"000", 59999, 59999},
      // Day two and day thirty.
      {"140", kDay + 30 * kMinute, 30 * kMinute},
      {"XC0", 30 * kDay + 3 * kHour + 1000, 3 * kHour + 1000},
      // Across the wrap of the cycle: ZZZ is minute 46655, now is 46656 + 10.
      {"ZZZ", (46656 + 10) * kMinute, 11 * kMinute},
      // A code ahead of the clock (the clock was set back): a negative age.
      {"001", 0, -kMinute},
      {"13Z", 0, -1439 * kMinute},
      // A whole day ahead is not taken as the future any more but as old.
      {"140", 0, (46656 - 1440) * kMinute},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PageAgeMs(c.code, c.now_ms), c.age_ms) << c.code << " at " << c.now_ms;
  }
  EXPECT_THROW(PageAgeMs("0?0", 0), TimeEncodeError);
}

}  // namespace
}  // namespace zelt
