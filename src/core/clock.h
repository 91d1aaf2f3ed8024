#pragma once
// The time that threads wait on, behind a small interface: the code asks a
// Clock for the moment and for its pauses, so that a test can run those on
// a clock it moves by hand (tests/support/manual_clock.h) and see each
// pause begin, instead of sleeping for real and hoping the thread got there.
//
// Not the calendar clock of core/date_time.h: this one is monotonic and
// only measures intervals.

#include <chrono>
#include <stop_token>

namespace zelt {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // The moment, on a clock that never goes back. Any thread.
  virtual TimePoint Now() = 0;

  // Returns true once `duration` has passed, or false as soon as `stop` is
  // requested (at once when it already is). Any thread; never throws.
  virtual bool SleepFor(Duration duration, std::stop_token stop) = 0;
  // The same without a way to cut it short.
  bool SleepFor(Duration duration) { return SleepFor(duration, std::stop_token()); }
};

// The machine's steady clock. Lives as long as the process.
Clock& SystemClock();

}  // namespace zelt
