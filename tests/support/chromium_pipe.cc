#include "support/chromium_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zelt::test {

ChromiumOnPipe StartChromiumOnPipe(std::vector<std::string> args, const std::string& log_path) {
  ChromiumOnPipe browser;
  // Built before the fork: between fork and exec in a program with threads
  // only async-signal-safe calls may run, and allocating is not one.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int to_browser[2];
  int from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0) {
    browser.error = "pipe failed";
    return browser;
  }
  if (::pipe2(from_browser, O_CLOEXEC) != 0) {
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    browser.error = "pipe failed";
    return browser;
  }
  browser.pid = ::fork();
  if (browser.pid == 0) {
    // The pipe ends may themselves be 3 or 4 (and dup2 onto itself would
    // keep close-on-exec): copy them out of the way first.
    const int in = ::fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10);
    const int out = ::fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || log < 0) ::_exit(126);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::dup2(in, 3);
    ::dup2(out, 4);
    ::close_range(5, ~0U, 0);
    ::setpgid(0, 0);  // the browser and its helpers form one group to end
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  browser.write_fd = to_browser[1];
  browser.read_fd = from_browser[0];
  if (browser.pid < 0) browser.error = "fork failed";
  return browser;
}

PipeRead ReadPipeMessage(int read_fd, std::string* buffer, long long timeout_ms,
                         std::string* message) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t end = buffer->find('\0');
    if (end != std::string::npos) {
      message->assign(*buffer, 0, end);
      buffer->erase(0, end + 1);
      return PipeRead::kMessage;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return PipeRead::kTimedOut;
    pollfd entry{read_fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above reports it
    char chunk[65536];
    const ssize_t n = ::read(read_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PipeRead::kEnded;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace zelt::test
