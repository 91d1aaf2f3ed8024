#pragma once
// Runs the real zelt binary for end-to-end tests: a settings directory and a
// working directory of its own (both removed afterwards), console mode,
// stderr captured to a file, stopped with SIGTERM like an operator would.

#include <sys/types.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

namespace zelt::test {

class ZeltProcess {
 public:
  ZeltProcess();
  ~ZeltProcess();  // kills a process still running, removes both directories
  ZeltProcess(const ZeltProcess&) = delete;
  ZeltProcess& operator=(const ZeltProcess&) = delete;

  const std::string& config_dir() const { return config_dir_; }
  const std::string& work_dir() const { return work_dir_; }
  std::string IniPath() const { return config_dir_ + "/Zelt.Ini"; }

  // Zelt.Ini before start (replaces the whole file) and after.
  void WriteIni(const std::string& contents) const;
  std::string ReadIni() const;

  // Starts `zelt --headless` plus `args`, with `env` added to the
  // environment (ZELT_CONFIG_DIR is set to config_dir()).
  void Start(const std::vector<std::string>& args = {},
             const std::map<std::string, std::string>& env = {});

  // Polls until something accepts on 127.0.0.1:port (true) or the time or
  // the process runs out (false).
  bool WaitListening(int port, int timeout_ms = 10000) const;

  // Polls until stderr holds `text`.
  bool WaitForStderr(const std::string& text, int timeout_ms = 10000) const;
  std::string Stderr() const;

  // SIGTERM, then waits; returns the exit status (128+signal when killed),
  // or -1 when it did not end within the time.
  int Stop(int timeout_ms = 15000);
  void Signal(int signal_number) const;
  bool Running();
  pid_t pid() const { return pid_; }

  // Threads of the process, from /proc.
  int ThreadCount() const;

 private:
  std::string config_dir_;
  std::string work_dir_;
  std::string stderr_path_;
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Milliseconds on a monotonic clock.
long long NowMs();

// Polls `condition` every 20 ms until it holds (true) or `timeout_ms` pass.
template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (NowMs() >= deadline) return false;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace zelt::test
