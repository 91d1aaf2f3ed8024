/*
 * Turns SIGTERM and SIGINT into a main-thread call: the handler writes one byte into a
 * process-wide non-blocking pipe, and a QSocketNotifier on its read end runs a slot that empties
 * the pipe and calls the close action.
 */
#include "main/close_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zelt {
namespace {

int signal_pipe[2] = {-1, -1};

void OnSignal(int signal_number) {
  // Saved and restored so the interrupted code never sees errno changed by write.
  const int saved_errno = errno;
  const char byte = static_cast<char>(signal_number);
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

CloseSignals::CloseSignals(std::function<void()> on_close) : on_close_(std::move(on_close)) {
  if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char drained[16];
    // The read end is non-blocking, so the loop ends once the pipe is empty; signals queued before
    // one wake-up give a single close call.
    while (::read(signal_pipe[0], drained, sizeof drained) > 0) {
    }
    on_close_();
  });
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

CloseSignals::~CloseSignals() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace zelt
