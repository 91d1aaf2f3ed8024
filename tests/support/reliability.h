#pragma once
// Support for the reliability tests (floods, faults, long runs): what a
// running process uses, read from /proc; the figures a run measured; and
// the length of a run.
//
// Every reliability test runs in two lengths. CTest runs the short one.
// With ZELT_RELIABILITY=long in the environment (scripts/reliability/run.sh)
// the same test runs at full size, holds its figures to the goals, and
// prints each figure on a line of its own:
//
//   [figure] <name> = <value> <unit> (goal <goal>)
//
// which the script gathers into its table.

#include <sys/types.h>

#include <string>

namespace zelt::test {

// True in an ASan or TSan build (of the tests, and so of the zelt beside
// them): memory and time figures then measure the sanitizer, not zelt.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// True when ZELT_RELIABILITY=long.
bool LongRun();

// `short_value` in a CTest run, `long_value` in a long run.
template <typename T>
T Scaled(T short_value, T long_value) {
  return LongRun() ? long_value : short_value;
}

struct ProcessUsage {
  long rss_kb = 0;         // VmRSS
  long hwm_kb = 0;         // VmHWM: the peak of VmRSS so far
  int threads = 0;         // Threads
  int fds = 0;             // entries of /proc/<pid>/fd
  double cpu_seconds = 0;  // user + system time so far
  bool alive = false;      // the process exists and is no zombie
};

// The usage of `pid` now; `alive` false when it is gone.
ProcessUsage ReadUsage(pid_t pid);

class ZeltProcess;

// The threads and descriptors of a proxy at rest.
struct ProcessRest {
  int threads = 0;
  int fds = 0;
  bool operator==(const ProcessRest&) const = default;
};

// Both counts of the proxy listening on `port`, with at least one client
// thread kept. One connection, opened and closed at once like the probe of
// WaitListening, is first served to its end: the probe, accepted before it,
// is then no longer half-served however slowly the machine runs. Then both
// counts must stand still for a second.
ProcessRest SettledRest(const ZeltProcess& zelt, int port);

// Prints the figure line (see above) and records it as a test property.
void RecordFigure(const std::string& name, double value, const std::string& unit,
                  const std::string& goal);

// Raises this process's soft limit of open descriptors to `wanted` (or to
// the hard limit when that is lower) and returns the soft limit now in
// force. Children started afterwards inherit it.
long RaiseDescriptorLimit(long wanted);

// True when user `uid` (group `gid`) may execute `path`: false when a
// directory above it is closed to other users (a checkout under /root,
// say), so that a zelt started as that user could not even begin. Asked
// of a child process that takes on that user; needs root.
bool UserMayRun(uid_t uid, gid_t gid, const std::string& path);

}  // namespace zelt::test
