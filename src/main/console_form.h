#pragma once
// The main window's stand-in when there is no display: it owns the listener
// and the two timers like the window does, and turns SIGTERM and SIGINT into
// the window's close. Runs on the main thread under a QCoreApplication.

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

#include "core/startup.h"

namespace zelt {

class ConsoleForm : public QObject, public MainFormCore {
  Q_OBJECT

 public:
  ConsoleForm();
  ~ConsoleForm() override;

  // Runs start-up; a failure is shown on stderr and the program stays up
  // half started, as the window would.
  void Start();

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
  std::unique_ptr<QSocketNotifier> signal_notifier_;
};

}  // namespace zelt
