#pragma once
// A Clock that stands still until the test moves it, and that counts the
// pauses begun on it: a test waits for a thread to be asleep (the event it
// can see), looks at what the thread did before, then moves the clock on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/clock.h"

namespace zelt::test {

class ManualClock : public Clock {
 public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() override;

  // Sleeps until the test has moved the clock `duration` on, or until
  // `stop`. True when the time came, even if a stop came with it.
  bool SleepFor(Duration duration, std::stop_token stop) override;
  using Clock::SleepFor;

  // Moves the clock on and wakes every sleeper whose time has come.
  void Advance(Duration duration);

  // Waits (for real, up to 10 s: a deadline for a fault, not a measure)
  // until `count` pauses in all have begun on this clock. False on time-out.
  bool WaitForSleeps(int count);
  // Pauses begun so far, and those under way now.
  int SleepsBegun();
  int Sleeping();

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;  // any change of the fields below
  // Not the epoch: a time point minus a pause must stay a valid moment.
  TimePoint now_ = TimePoint() + std::chrono::hours(1);
  int sleeps_begun_ = 0;
  int sleeping_ = 0;
};

}  // namespace zelt::test
