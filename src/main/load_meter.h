#pragma once
// The load of one channel as the monitor shows it: the traffic of the last
// refresh interval as a share of the busiest interval since start-up. The
// window draws it as a bar, the console as a percentage; both go through
// MeasureLoad so that they agree. Main thread only: the previous values and
// the peaks in ServerState belong to the refresh.

#include <cstdint>
#include <string>

namespace zelt {

// What a bar shows after one refresh.
struct LoadReading {
  // False while the channel has carried nothing since start-up (peak 0): the
  // bar keeps whatever it showed, its design range 0 to 100 at position 0.
  bool changed = false;
  int32_t maximum = 100;
  int32_t position = 0;
};

// One refresh of one channel: growth = counter - *previous, *previous =
// counter, *peak = max(*peak, growth); then the bar's maximum is the peak and
// its position the growth. A peak of 2^31 bytes or more does not fit a bar's
// 32-bit range: both values are then halved together as often as needed, so
// the bar keeps the ratio instead of showing a wrapped, negative maximum. A
// growth below 0 (a counter that went back) shows as position 0.
LoadReading MeasureLoad(int64_t counter, int64_t* previous, int64_t* peak);

// The reading as a whole percentage, 0 to 100; 0 while unchanged.
int LoadPercent(const LoadReading& reading);

// A counter as the fields show it: plain decimal digits, no grouping, a
// minus sign only for a negative value.
std::string DecimalText(int64_t value);

}  // namespace zelt
