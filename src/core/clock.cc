#include "core/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelt {
namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool SleepFor(Duration duration, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(duration);
      return true;
    }
    // A condition variable of its own: the stop callback wakes it, nothing
    // else does.
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mu);
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace zelt
