#include "main/console_form.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <exception>

#include "cache/maintenance.h"
#include "core/operator_message.h"

namespace zelt {
namespace {

// SIGTERM and SIGINT are written into this pipe by the handler and read on
// the main thread, where closing is safe.
int signal_pipe[2] = {-1, -1};

void OnSignal(int signal_number) {
  const int saved_errno = errno;
  const char byte = static_cast<char>(signal_number);
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

ConsoleForm::ConsoleForm() {
  ShowTimer.setInterval(1000);
  ClearTimer.setInterval(300000);
  connect(&ClearTimer, &QTimer::timeout, [] { ClearTimerTimer(); });

  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    signal_notifier_ =
        std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    connect(signal_notifier_.get(), &QSocketNotifier::activated, this,
            &ConsoleForm::OnCloseSignal);
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
}

ConsoleForm::~ConsoleForm() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

void ConsoleForm::Start() {
  try {
    FormCreate();
  } catch (const std::exception& e) {
    ShowOperatorMessage(e.what());
  }
}

// A zero interval means the timer never ticks (a QTimer would tick as
// often as it could).
void ConsoleForm::EnableShowTimer() {
  if (ShowTimer.interval() > 0) ShowTimer.start();
}

void ConsoleForm::EnableClearTimer() {
  if (ClearTimer.interval() > 0) ClearTimer.start();
}

void ConsoleForm::OnCloseSignal() {
  char drained[16];
  while (::read(signal_pipe[0], drained, sizeof drained) > 0) {
  }
  try {
    FormClose();
  } catch (const std::exception& e) {
    // Like a window whose close failed: it stays, and the next signal tries again.
    ShowOperatorMessage(e.what());
    return;
  }
  QCoreApplication::exit(0);
}

}  // namespace zelt
