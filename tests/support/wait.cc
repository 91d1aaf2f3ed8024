/*
 * Reads the monotonic clock as whole milliseconds, unaffected by wall-clock changes.
 */
#include "support/wait.h"

#include <time.h>

namespace zelt::test {

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace zelt::test
