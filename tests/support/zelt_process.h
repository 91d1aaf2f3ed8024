#pragma once
// Runs the real zelt binary for end-to-end tests: a settings directory and a
// working directory of its own (both removed afterwards), console mode,
// stderr captured to a file, stopped with SIGTERM like an operator would.
//
// In a sanitizer build the child writes its reports to files of its own
// (log_path), not into the stderr that tests compare; Stop() and the
// destructor fail the running test with every report found there, so a
// fault inside the child is never lost.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/wait.h"

namespace zelt::test {

// What the child gets in place of the test's own rights, applied between
// fork and exec. A field left at -1 leaves that part as the test has it.
struct ChildRestrictions {
  long uid = -1;  // run as this user (and gid): needs root
  long gid = -1;
  long max_processes = -1;  // RLIMIT_NPROC: processes and threads of that user
  long max_files = -1;      // RLIMIT_NOFILE
  long max_file_size = -1;  // RLIMIT_FSIZE in bytes; SIGXFSZ is then ignored
};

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

  // Restrictions for every later Start(). With a uid, both directories and
  // the settings file are handed to that user first.
  void Restrict(const ChildRestrictions& restrictions);

  // Polls until something accepts on 127.0.0.1:port (true) or the time or
  // the process runs out (false). Start-up writes the settings file with
  // fsync before it listens; under the sanitizer build with two tests at
  // once and the disk busy with what earlier tests wrote, a start has taken
  // over ten seconds here (twice in a dozen CI runs, nothing on stderr):
  // hence the half minute.
  bool WaitListening(int port, int timeout_ms = 30000) const;

  // Polls until stderr holds `text`.
  bool WaitForStderr(const std::string& text, int timeout_ms = 10000) const;
  std::string Stderr() const;

  // SIGTERM, then waits; returns the exit status (128+signal when killed),
  // or -1 when it did not end within the time.
  int Stop(int timeout_ms = 15000);
  void Signal(int signal_number) const;
  bool Running();
  // The exit status of a process that has ended by itself (128+signal when
  // killed), once Running() has seen it end; -1 before.
  int ExitStatus() const { return exit_status_; }
  pid_t pid() const { return pid_; }

  // Threads of the process, from /proc.
  int ThreadCount() const;

  // Every sanitizer report the child has written so far (empty text when
  // none, and always in a build without sanitizers).
  std::string SanitizerReports() const;

 private:
  std::string config_dir_;
  std::string work_dir_;
  std::string stderr_path_;
  std::string sanitizer_log_;  // the child's log_path; reports are <this>.<pid>
  ChildRestrictions restrictions_;
  pid_t pid_ = -1;
  int exit_status_ = -1;

  // Fails the running test with the reports found, then removes them.
  void CheckSanitizerReports();
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace zelt::test
