#pragma once
// Starting a headless Chromium that is driven over its DevTools pipe
// (--remote-debugging-pipe): the browser reads commands on its descriptor
// 3 and writes replies on 4, each message ended by a NUL. Shared by the
// tests' browser and the page-load benchmark; knows nothing of either's
// messages. No test framework here, so the benchmark can link it alone.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelt::test {

struct ChromiumOnPipe {
  pid_t pid = -1;     // the browser, leader of a process group of its own
  int write_fd = -1;  // commands to the browser
  int read_fd = -1;   // its replies
  std::string error;  // why it could not be started; empty when it was
};

// Starts `args` (args[0] the browser's path; "--remote-debugging-pipe"
// among them), its output and errors appended to `log_path`, holding no
// descriptor of this process but the pipe's ends: a socket of a test's
// origin or client must not stay open in the browser. Both ends kept here
// are close-on-exec, so that no other child holds them. The caller ends the
// process group and closes the two descriptors.
ChromiumOnPipe StartChromiumOnPipe(std::vector<std::string> args, const std::string& log_path);

enum class PipeRead { kMessage, kTimedOut, kEnded };

// The next NUL-ended message the browser writes on `read_fd`, within
// `timeout_ms`, into `*message` (without its NUL). `*buffer` holds what has
// come of later messages, from one call to the next.
PipeRead ReadPipeMessage(int read_fd, std::string* buffer, long long timeout_ms,
                         std::string* message);

}  // namespace zelt::test
