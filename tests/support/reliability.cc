/*
 * Measures a running proxy from /proc and reports what a reliability run found. ReadUsage parses
 * status, fd and stat; SettledRest uses its descriptor count together with the thread count.
 * RecordFigure writes each figure both to stdout and as a gtest property. RaiseDescriptorLimit and
 * UserMayRun prepare the environment, the second by asking a forked child.
 */
#include "support/reliability.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt::test {

bool LongRun() {
  const char* value = std::getenv("ZELT_RELIABILITY");
  // Any other value, or none, means the short run.
  return value != nullptr && std::string(value) == "long";
}

ProcessUsage ReadUsage(pid_t pid) {
  ProcessUsage usage;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream value(line.substr(line.find(':') + 1));
    if (line.rfind("VmRSS:", 0) == 0) value >> usage.rss_kb;
    if (line.rfind("VmHWM:", 0) == 0) value >> usage.hwm_kb;
    if (line.rfind("Threads:", 0) == 0) value >> usage.threads;
    if (line.rfind("State:", 0) == 0) {
      std::string state;
      value >> state;
      // "State:" reads like "S (sleeping)", so only the letter is compared.
      usage.alive = state != "Z" && state != "X";
    }
  }
  // When status could not be opened, alive stays false and every count stays 0.
  if (!usage.alive) return usage;
  if (DIR* fds = ::opendir((dir + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(fds)) usage.fds += entry->d_name[0] != '.';
    ::closedir(fds);
  }
  // Fields 14 and 15 of /proc/<pid>/stat, counted after the command name,
  // which may hold blanks and ends at the last ')'.
  std::ifstream stat_file(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // The first field after ") " is field 3, which is why i starts at 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    // Ticks become seconds, so a utime of 150 plus a stime of 50 at 100 ticks per second gives
    // 2.0.
    usage.cpu_seconds =
        static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return usage;
}

ProcessRest SettledRest(const ZeltProcess& zelt, int port) {
  const int fd = ConnectFrom(port);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_WR);
    // Closing our sending side ends the request. Reading to the proxy's close waits until it has
    // served this connection to its end.
    ReadUntilClose(fd, 10000);
    ::close(fd);
  }
  return WaitUntilSteady(
      [&] {
        return ProcessRest{zelt.ThreadCount(), ReadUsage(zelt.pid()).fds};
      },
      20);
}

void RecordFigure(const std::string& name, double value, const std::string& unit,
                  const std::string& goal) {
  char text[64];
  // %.6g keeps six significant digits: 0.5 prints as "0.5", and 1234567 as "1.23457e+06".
  std::snprintf(text, sizeof text, "%.6g", value);
  std::printf("[figure] %s = %s %s (goal %s)\n", name.c_str(), text, unit.c_str(), goal.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty(name, text);
}

long RaiseDescriptorLimit(long wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Never above the hard limit unless that is unlimited: wanted 65536 with hard limit 4096 gives
  // 4096.
  const rlim_t target = limit.rlim_max == RLIM_INFINITY
                            ? static_cast<rlim_t>(wanted)
                            : std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
  // Only raises; a soft limit already at or above the target is left alone.
  if (limit.rlim_cur < target) {
    limit.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Read back, so the result is what is in force even if setrlimit failed.
  return static_cast<long>(limit.rlim_cur);
}

bool UserMayRun(uid_t uid, gid_t gid, const std::string& path) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Groups and gid are dropped before the uid, since after setuid the child may no longer change
    // them. access then checks with the new real ids.
    const bool may = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
                     ::access(path.c_str(), X_OK) == 0;
    ::_exit(may ? 0 : 1);
  }
  int status = 0;
  // Retried only when interrupted by a signal.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zelt::test
