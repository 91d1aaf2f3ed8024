#pragma once
// Waiting in tests for something another thread or process does. A test
// waits for an event it can see, never for a fixed time: on a loaded
// machine (two cores, sanitizers, other builds) any fixed time is too short
// some day, and on an idle one it is wasted.

#include <chrono>
#include <thread>

namespace zelt::test {

// Milliseconds on a monotonic clock.
long long NowMs();

// Polls `condition` every 10 ms until it holds (true) or `timeout_ms` pass
// (false). The timeout is a deadline for a fault, not a measurement: give
// it generously.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms) {
  return WaitUntil(condition, std::chrono::milliseconds(timeout_ms));
}

// Reads `read` every 50 ms until it has given the same value `samples`
// times running, and returns that value: for a figure that settles (the
// threads of a process after a burst) where nothing announces that it has.
// Waits as long as the figure keeps moving; the test's time-out ends that.
template <typename Read>
auto WaitUntilSteady(Read read, int samples) -> decltype(read()) {
  auto value = read();
  for (int still = 0; still < samples; ++still) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = read();
    if (now != value) {
      value = now;
      still = 0;
    }
  }
  return value;
}

}  // namespace zelt::test
