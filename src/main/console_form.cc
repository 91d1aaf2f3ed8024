#include "main/console_form.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <exception>

#include "cache/maintenance.h"
#include "core/mutex.h"
#include "core/operator_message.h"
#include "core/server_state.h"
#include "core/service_notify.h"
#include "main/load_meter.h"

namespace zelt {
namespace {

// Guards the terminal's status line against operator messages from client
// threads. Process-wide rather than a member: a client thread may still
// report while the form is being destroyed on the way out.
Mutex terminal_mu;
bool status_line_drawn ZELT_GUARDED_BY(terminal_mu) = false;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed terminal: nothing left to tell
    done += static_cast<size_t>(n);
  }
}

int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// "\r" back to the line's start, the text, then erase what an older, longer
// line left to the right.
void DrawStatusLine(const std::string& line) {
  const std::string fitted = FitStatusLine(line, TerminalColumns());
  MutexLock lock(&terminal_mu);
  WriteAll(STDOUT_FILENO, "\r" + fitted + "\x1b[K");
  status_line_drawn = true;
}

void EndStatusLine() {
  MutexLock lock(&terminal_mu);
  if (status_line_drawn) WriteAll(STDOUT_FILENO, "\n");
  status_line_drawn = false;
}

void ShowMessageUnderStatusLine(const std::string& message) {
  MutexLock lock(&terminal_mu);
  if (status_line_drawn) WriteAll(STDOUT_FILENO, "\r\x1b[K");
  status_line_drawn = false;  // the next tick draws it again
  WriteAll(STDERR_FILENO, message + "\n");
}

}  // namespace

std::string StatusLine(const StatusValues& values) {
  std::string line =
      "threads " + DecimalText(values.threads) + " | requests " + DecimalText(values.requests) +
      " | external " + DecimalText(values.external_bytes) + " B " +
      std::to_string(values.external_load) + "% | internal " + DecimalText(values.client_bytes) +
      " B " + std::to_string(values.client_load) + "%";
  if (values.sql_mode) {
    line += " | db " + DecimalText(values.pool.created) + " created, " +
            DecimalText(values.pool.free) + " free";
  }
  return line;
}

std::string FitStatusLine(const std::string& line, int columns) {
  if (columns <= 1 || line.size() < static_cast<size_t>(columns)) return line;
  return line.substr(0, static_cast<size_t>(columns) - 1);  // the text is ASCII
}

ConsoleForm::ConsoleForm(PoolCountsSource pool_counts)
    : ConsoleForm(std::move(pool_counts), ::isatty(STDOUT_FILENO) == 1) {}

ConsoleForm::ConsoleForm(PoolCountsSource pool_counts, bool status_to_terminal)
    : pool_counts_(std::move(pool_counts)), status_to_terminal_(status_to_terminal) {
  ShowTimer.setInterval(1000);
  ClearTimer.setInterval(300000);
  connect(&ShowTimer, &QTimer::timeout, this, [this] { ShowTimerTimer(); });
  connect(&ClearTimer, &QTimer::timeout, [] { ClearTimerTimer(); });
  if (status_to_terminal_) SetOperatorSink(&ShowMessageUnderStatusLine);

  close_signals_ = std::make_unique<CloseSignals>([this] { OnCloseSignal(); });
}

ConsoleForm::~ConsoleForm() = default;

bool ConsoleForm::Start() {
  try {
    FormCreate();
    NotifyServiceManager("READY=1");
    return true;
  } catch (const std::exception& e) {
    // A service manager learns why, and never hears READY: the unit fails
    // instead of looking healthy while nothing listens.
    NotifyServiceManager(std::string("STATUS=") + e.what());
    ShowOperatorMessage(e.what());
    return false;
  }
}

StatusValues ConsoleForm::ShowTimerTimer() {
  StatusValues values;
  values.threads = ServerState.ActiveThreads.load(std::memory_order_relaxed);
  values.requests = ServerState.RequestCount.load(std::memory_order_relaxed);
  values.external_bytes = ServerState.ExternalBytes.load(std::memory_order_relaxed);
  values.external_load = LoadPercent(
      MeasureLoad(values.external_bytes, &ServerState.ExternalPrevious, &ServerState.ExternalPeak));
  values.client_bytes = ServerState.ClientBytes.load(std::memory_order_relaxed);
  values.client_load = LoadPercent(
      MeasureLoad(values.client_bytes, &ServerState.ClientPrevious, &ServerState.ClientPeak));
  values.sql_mode = ServerState.Caching == 2 && pool_counts_ != nullptr;
  if (values.sql_mode) values.pool = pool_counts_();
  if (status_to_terminal_) DrawStatusLine(StatusLine(values));
  return values;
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
  int status = 0;
  try {
    FormClose();
  } catch (const std::exception& e) {
    // The stop moment could not be written (a full disk, no descriptors
    // left): said, and the process ends all the same, with a failure. A
    // service that stays up after being told to stop is worse.
    ShowOperatorMessage(e.what());
    status = 1;
    try {
      ShutdownCache();  // what FormClose did not come to
    } catch (const std::exception&) {
    }
  }
  EndStatusLine();
  QCoreApplication::exit(status);
}

}  // namespace zelt
