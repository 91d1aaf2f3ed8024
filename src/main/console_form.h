#pragma once
// The main window's stand-in when there is no display: it owns the listener
// and the two timers like the window does, and turns SIGTERM and SIGINT into
// the window's close. Runs on the main thread under a QCoreApplication.
//
// When stdout is a terminal, every ShowTimer tick redraws one status line
// there with what the window would show. Operator messages (stderr) first
// wipe that line, so a message never lands in the middle of it; the line's
// state is shared with client threads that report failures and is guarded
// by a lock of its own.

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>

#include "app/startup.h"
#include "main/close_signals.h"
#include "main/pool_counts.h"

namespace zelt {

// What the status line shows, one refresh's worth.
struct StatusValues {
  int32_t threads = 0;
  int32_t requests = 0;
  int64_t external_bytes = 0;
  int external_load = 0;  // percent of the busiest interval
  int64_t client_bytes = 0;
  int client_load = 0;
  bool sql_mode = false;
  PoolCounts pool;  // only shown in SQL mode
};

// The status line's text, without terminal control codes, e.g.
// "threads 2 | requests 17 | external 5120 B 40% | internal 6144 B 100%".
std::string StatusLine(const StatusValues& values);

// The line cut to fit a terminal `columns` wide with the cursor after it: a
// line that wrapped could no longer be redrawn in place. 0 columns (not
// known) leaves it whole.
std::string FitStatusLine(const std::string& line, int columns);

class ConsoleForm : public QObject, public MainFormCore {
  Q_OBJECT

 public:
  // `pool_counts` feeds the status line in SQL mode; without it the line
  // leaves the pool out. `status_to_terminal` is whether to draw the line:
  // by default, whether stdout is a terminal.
  explicit ConsoleForm(PoolCountsSource pool_counts = nullptr);
  ConsoleForm(PoolCountsSource pool_counts, bool status_to_terminal);
  ~ConsoleForm() override;

  // Runs start-up; a failure is shown on stderr and the program stays up
  // half started, as the window would.
  // False when start-up stopped half way (its message is out).
  bool Start();

  // ShowTimer's handler: the same refresh as the window's (the load values
  // in ServerState move the same way), drawn as the status line. Returns the
  // values it drew, or would have drawn without a terminal.
  StatusValues ShowTimerTimer();

 protected:
  void SetShowTimerInterval(int ms) override { ShowTimer.setInterval(ms); }
  void SetClearTimerInterval(int ms) override { ClearTimer.setInterval(ms); }
  void EnableShowTimer() override;
  void EnableClearTimer() override;
  void SetOuterHeight(int) override {}

 private:
  void OnCloseSignal();

  QTimer ShowTimer;
  QTimer ClearTimer;
  std::unique_ptr<CloseSignals> close_signals_;
  const PoolCountsSource pool_counts_;
  const bool status_to_terminal_;
};

}  // namespace zelt
