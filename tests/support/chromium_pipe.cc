#include "support/chromium_pipe.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace zelt::test
