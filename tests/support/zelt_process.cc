/*
 * Starts the zelt binary as a child with its own settings and working directories, watches it and
 * stops it for end-to-end tests. Start forks, redirects the child's standard streams, points the
 * sanitizers' log_path next to the settings directory, applies the ChildRestrictions that Restrict
 * stored, and execs. pid_ holds the child until Running or Stop reaps it and records exit_status_.
 * WaitListening, WaitForStderr and Stop poll through WaitUntil. Sanitizer report files are found
 * by their name prefix, turned into a test failure and deleted after each Stop and again in the
 * destructor, which also kills a child still running.
 */
#include "support/zelt_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/files.h"

namespace zelt::test {
// Tries up to 1000 ports from 20000 to 31999 in turn and returns the first that binds, or 0 when
// none does. Starting at pid times 7919 keeps test processes that run at once apart: pid 100
// starts at 791900 % 12000 = 11900, which is port 31900. The ports after it are 31901 and on, and
// after 31999 the count wraps to 20000.
int FreePort() {
  // Below the kernel's ephemeral range (32768 and up by default): a port
  // from that range can be taken at any moment by an outgoing connection of
  // the test or of the proxy, and the proxy's bind would then fail.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = 20000 + static_cast<int>(next.fetch_add(1) % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

ZeltProcess::ZeltProcess()
    : config_dir_(MakeTempDir("config")),
      work_dir_(MakeTempDir("work")),
      stderr_path_(config_dir_ + ".stderr"),
      sanitizer_log_(config_dir_ + ".sanitizer") {}

ZeltProcess::~ZeltProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Runs after the kill and the reap, so reports the child wrote while dying are caught too.
  CheckSanitizerReports();
  std::error_code ignored;
  std::filesystem::remove_all(config_dir_, ignored);
  std::filesystem::remove_all(work_dir_, ignored);
  std::filesystem::remove(stderr_path_, ignored);
}

void ZeltProcess::WriteIni(const std::string& contents) const {
  std::ofstream(IniPath(), std::ios::binary | std::ios::trunc) << contents;
}

std::string ZeltProcess::ReadIni() const { return ReadFile(IniPath()); }

void ZeltProcess::Start(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_text = {ZELT_BINARY, "--headless"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The last log_path wins over any that the caller's options name. Options
  // of a sanitizer that the binary lacks are never read.
  std::map<std::string, std::string> sanitizer_env;
  // Each variable is the caller's value, or else the test's own, with log_path appended:
  // ASAN_OPTIONS=detect_leaks=0 becomes detect_leaks=0:log_path=<sanitizer_log_>.
  for (const char* options : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const auto given = env.find(options);
    const char* old = given != env.end() ? given->second.c_str() : std::getenv(options);
    sanitizer_env[options] =
        (old != nullptr && *old != '\0' ? std::string(old) + ":" : std::string()) +
        "log_path=" + sanitizer_log_;
  }
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Truncated on each Start, so Stderr() shows only the latest run.
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    // The exit code tells Running or Stop which step failed: 126 for the working directory, 125
    // for a limit or the identity, 127 for exec.
    if (::chdir(work_dir_.c_str()) != 0) ::_exit(126);
    ::setenv("ZELT_CONFIG_DIR", config_dir_.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // Set after `env`, so the combined sanitizer options replace any raw ones the caller passed.
    for (const auto& [name, value] : sanitizer_env) ::setenv(name.c_str(), value.c_str(), 1);
    // A negative value leaves that limit as it is. Otherwise the soft and hard limits are set
    // equal, so the child cannot raise its soft limit again.
    const auto limit = [](int resource, long value) {
      if (value < 0) return true;
      const rlimit both{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      return ::setrlimit(resource, &both) == 0;
    };
    if (!limit(RLIMIT_NPROC, restrictions_.max_processes) ||
        !limit(RLIMIT_NOFILE, restrictions_.max_files) ||
        !limit(RLIMIT_FSIZE, restrictions_.max_file_size)) {
      ::_exit(125);
    }
    // Ignored stays ignored across exec: a write past the size limit then
    // fails with EFBIG, as on a full disk, instead of killing the process.
    if (restrictions_.max_file_size >= 0) ::signal(SIGXFSZ, SIG_IGN);
    // The groups go first: once setuid gives up root, the process can no longer change them.
    if (restrictions_.uid >= 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(restrictions_.gid)) != 0 ||
         ::setuid(static_cast<uid_t>(restrictions_.uid)) != 0)) {
      ::_exit(125);
    }
    std::vector<char*> argv;
    // execv takes non-const pointers into argv_text, which lives until exec replaces the process.
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = child;
}

void ZeltProcess::Restrict(const ChildRestrictions& restrictions) {
  restrictions_ = restrictions;
  // Without a uid, only the limits are stored.
  if (restrictions.uid < 0) return;
  const auto owner = static_cast<uid_t>(restrictions.uid);
  const auto group = static_cast<gid_t>(restrictions.gid);
  // chown's result is not checked, so a settings file that does not exist yet is not handed over:
  // call WriteIni first.
  for (const std::string& path : {config_dir_, work_dir_, IniPath()}) {
    ::chown(path.c_str(), owner, group);
  }
}

bool ZeltProcess::WaitListening(int port, int timeout_ms) const {
  return WaitUntil(
      [&] {
        // Each attempt uses a fresh socket, which is closed whether or not it connected.
        if (pid_ <= 0 || ::kill(pid_, 0) != 0) return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
      },
      timeout_ms);
}

bool ZeltProcess::WaitForStderr(const std::string& text, int timeout_ms) const {
  return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, timeout_ms);
}

std::string ZeltProcess::Stderr() const { return ReadFile(stderr_path_); }

void ZeltProcess::Signal(int signal_number) const {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool ZeltProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns at once while the child still runs, so polling never blocks.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // A death by signal becomes 128 plus the signal number: SIGKILL gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

int ZeltProcess::Stop(int timeout_ms) {
  // The child was already reaped, so this returns the status Running recorded and sends no signal.
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGTERM);
  int result = -1;
  WaitUntil(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout_ms);
  // On a time-out pid_ is kept, so a later Running, Stop or the destructor can still reap or kill
  // the child.
  if (result >= 0) {
    pid_ = -1;
    exit_status_ = result;
  }
  // Checked even after a time-out, so reports already written still fail the test.
  CheckSanitizerReports();
  return result;
}

std::string ZeltProcess::SanitizerReports() const {
  std::string reports;
  const std::filesystem::path prefix(sanitizer_log_);
  std::error_code ignored;
  // The sanitizer names each report <log_path>.<pid>, so only names with that prefix and a dot
  // count, and the .stderr file beside them never matches. A missing directory gives no reports.
  for (const auto& entry : std::filesystem::directory_iterator(prefix.parent_path(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix.filename().string() + ".", 0) != 0) continue;
    reports += "--- " + entry.path().string() + "\n" + ReadFile(entry.path().string());
  }
  return reports;
}

void ZeltProcess::CheckSanitizerReports() {
  const std::string reports = SanitizerReports();
  if (reports.empty()) return;
  ADD_FAILURE() << "sanitizer reports of zelt:\n" << reports;
  // Removed after the failure is added, so a later Stop or the destructor does not report them
  // again.
  const std::filesystem::path prefix(sanitizer_log_);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(prefix.parent_path(), ignored)) {
    if (entry.path().filename().string().rfind(prefix.filename().string() + ".", 0) == 0) {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

int ZeltProcess::ThreadCount() const {
  if (pid_ <= 0) return 0;
  int count = 0;
  // Each thread has one entry under /proc/<pid>/task; the '.' test skips . and .. entries.
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid_) + "/task").c_str());
  // Also 0 when the process has gone and its /proc directory with it.
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

}  // namespace zelt::test
