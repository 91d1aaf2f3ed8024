/*
 * Turns a cumulative byte counter into one refresh's load reading, keeping the previous counter
 * and the peak growth in storage the caller owns, and turns readings into whole percentages.
 */
#include "main/load_meter.h"

#include <algorithm>
#include <limits>

namespace zelt {

LoadReading MeasureLoad(int64_t counter, int64_t* previous, int64_t* peak) {
  // Unsigned subtraction: a counter that wrapped past 2^63 still gives the
  // growth modulo 2^64 instead of undefined behaviour.
  const int64_t growth =
      static_cast<int64_t>(static_cast<uint64_t>(counter) - static_cast<uint64_t>(*previous));
  *previous = counter;
  if (growth > *peak) *peak = growth;

  LoadReading reading;
  if (*peak == 0) return reading;
  int64_t maximum = *peak;
  int64_t position = std::clamp<int64_t>(growth, 0, maximum);
  // Example: peak 2^31 with growth 2^30 shifts once, to maximum 2^30 and position 2^29, the same
  // half.
  while (maximum > std::numeric_limits<int32_t>::max()) {
    maximum >>= 1;
    position >>= 1;
  }
  reading.changed = true;
  reading.maximum = static_cast<int32_t>(maximum);
  reading.position = static_cast<int32_t>(position);
  return reading;
}

int LoadPercent(const LoadReading& reading) {
  if (!reading.changed || reading.maximum <= 0) return 0;
  // Widened to 64 bits so that a position of 2^31-1 times 100 cannot overflow.
  return static_cast<int>(int64_t{reading.position} * 100 / reading.maximum);
}

std::string DecimalText(int64_t value) { return std::to_string(value); }

}  // namespace zelt
