/*
 * Checks MeasureLoad, LoadPercent and DecimalText with table-driven cases. RunSteps feeds each
 * step's counter through one previous and one peak that start at 0, so the steps of a sequence act
 * as consecutive refreshes of one channel.
 */
#include "main/load_meter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zelt {
namespace {

// One refresh's input counter and its expected results; maximum and position are checked only when
// changed is true.
struct Step {
  int64_t counter;
  bool changed;
  int32_t maximum;
  int32_t position;
  int64_t peak;
};

void RunSteps(const char* name, const std::vector<Step>& steps) {
  int64_t previous = 0;
  int64_t peak = 0;
  int index = 0;
  for (const Step& step : steps) {
    const LoadReading reading = MeasureLoad(step.counter, &previous, &peak);
    SCOPED_TRACE(testing::Message() << name << ", refresh " << index++);
    EXPECT_EQ(previous, step.counter);
    EXPECT_EQ(peak, step.peak);
    EXPECT_EQ(reading.changed, step.changed);
    if (step.changed) {
      EXPECT_EQ(reading.maximum, step.maximum);
      EXPECT_EQ(reading.position, step.position);
      // Whatever the scaling, the position must stay within 0 to maximum.
      EXPECT_GE(reading.position, 0);
      EXPECT_LE(reading.position, reading.maximum);
    }
  }
}

TEST(MeasureLoadTest, SharesOfTheBusiestInterval) {
  RunSteps("no traffic: the bar keeps its design state",
           {{0, false, 0, 0, 0}, {0, false, 0, 0, 0}});
  RunSteps("busiest interval, then an idle one",
           {{1000, true, 1000, 1000, 1000}, {1000, true, 1000, 0, 1000}});
  RunSteps("a quieter interval is a share; a busier one fills the bar again",
           {{400, true, 400, 400, 400},
            {500, true, 400, 100, 400},
            {1500, true, 1000, 1000, 1000},
            {1750, true, 1000, 250, 1000}});
  RunSteps("the first refresh measures everything since start-up",
           {{0, false, 0, 0, 0}, {7, true, 7, 7, 7}});
}

// The original took both values as 32-bit integers: a peak of 2^31 wrapped
// to a negative maximum. Both are halved together instead.
TEST(MeasureLoadTest, GrowthBeyond32BitsKeepsTheRatio) {
  constexpr int64_t k2e31 = int64_t{1} << 31;
  // 2^31 is one above the int32 maximum, so both values halve once: maximum 2^30; the next growth
  // of 2^30 becomes 2^29, still half.
  RunSteps("exactly 2^31 in one interval, then half of it",
           {{k2e31, true, int32_t{1} << 30, int32_t{1} << 30, k2e31},
            {k2e31 + k2e31 / 2, true, int32_t{1} << 30, int32_t{1} << 29, k2e31}});
  RunSteps("2^31 - 1 still fits unscaled", {{k2e31 - 1, true, std::numeric_limits<int32_t>::max(),
                                             std::numeric_limits<int32_t>::max(), k2e31 - 1}});

  // A 10-gigabyte interval after a 40-gigabyte one: a quarter of the bar.
  int64_t previous = 0;
  int64_t peak = 0;
  constexpr int64_t kTenGigabytes = int64_t{10} << 30;
  // The 40-GiB peak (5·2^33) shifts five times to 5·2^28, and the 10-GiB growth (5·2^31) to
  // 5·2^26, giving exactly 25%.
  MeasureLoad(4 * kTenGigabytes, &previous, &peak);
  const LoadReading reading = MeasureLoad(5 * kTenGigabytes, &previous, &peak);
  EXPECT_TRUE(reading.changed);
  EXPECT_GT(reading.maximum, std::numeric_limits<int32_t>::max() / 2);
  EXPECT_EQ(LoadPercent(reading), 25);
}

TEST(MeasureLoadTest, CounterGoingBackShowsAnEmptyBar) {
  // 800 sets the peak; 300 is a growth of -500, shown as position 0 with the peak kept; 500 then
  // grows 200 from the stored previous of 300.
  RunSteps("a counter that went back neither lowers the peak nor underflows the bar",
           {{800, true, 800, 800, 800}, {300, true, 800, 0, 800}, {500, true, 800, 200, 800}});
  int64_t previous = std::numeric_limits<int64_t>::max();
  int64_t peak = 0;
  // Past the top of the counter: growth is taken modulo 2^64, not undefined.
  const LoadReading reading =
      MeasureLoad(std::numeric_limits<int64_t>::min() + 9, &previous, &peak);
  // (INT64_MIN + 9) - INT64_MAX is 10 - 2^64, so modulo 2^64 the growth is 10.
  EXPECT_EQ(peak, 10);
  EXPECT_EQ(reading.position, 10);
}

TEST(LoadPercentTest, WholePercentOfTheBar) {
  // 999 of 1000 truncates to 99 rather than rounding to 100; the int32 maximum case checks that
  // the 64-bit product holds.
  const struct {
    LoadReading reading;
    int percent;
  } kCases[] = {
      {{false, 100, 0}, 0},
      {{true, 1000, 0}, 0},
      {{true, 1000, 999}, 99},
      {{true, 1000, 1000}, 100},
      {{true, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}, 100},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LoadPercent(c.reading), c.percent)
        << c.reading.position << " of " << c.reading.maximum;
  }
}

TEST(DecimalTextTest, PlainDigits) {
  EXPECT_EQ(DecimalText(0), "0");
  EXPECT_EQ(DecimalText(1234567890123), "1234567890123");
  EXPECT_EQ(DecimalText(-42), "-42");
  // INT64_MIN has no positive counterpart, so this checks that the lowest value still prints in
  // full.
  EXPECT_EQ(DecimalText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace zelt
