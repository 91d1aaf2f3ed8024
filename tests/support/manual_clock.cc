/*
 * SleepFor counts itself in and waits until Advance moves now_ past its deadline. Each change
 * notifies changed_, so sleepers and WaitForSleeps re-check their conditions.
 */
#include "support/manual_clock.h"

namespace zelt::test {

Clock::TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool ManualClock::SleepFor(Duration duration, std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  // The deadline is fixed when the sleep begins: a 5 s sleep begun at 1 h ends once Advance
  // reaches 1 h 5 s.
  const TimePoint until = now_ + duration;
  ++sleeps_begun_;
  ++sleeping_;
  changed_.notify_all();
  changed_.wait(lock, stop, [&] { return now_ >= until; });
  --sleeping_;
  changed_.notify_all();
  return now_ >= until;
}

void ManualClock::Advance(Duration duration) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += duration;
  changed_.notify_all();
}

bool ManualClock::WaitForSleeps(int count) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_begun_ >= count; });
}

int ManualClock::SleepsBegun() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_begun_;
}

int ManualClock::Sleeping() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeping_;
}

}  // namespace zelt::test
