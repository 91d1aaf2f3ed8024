#pragma once
// MainForm, the server's status window: threads, requests, the traffic and
// load of the external and internal channels and, in SQL mode, the database
// connections, refreshed by ShowTimer.
//
// Everything here runs on the main thread: start-up and close, both timers'
// handlers, the refresh. The counters it shows are written concurrently by
// client threads; each is read once per refresh, on its own.
//
// Layout is in pixels at 96 dots per inch: a fixed window of 257 x 320 with
// no menu, no buttons and no input. Its fields stay empty until the first
// refresh, one ShowTimer interval after a complete start-up.

#include <QTimer>
#include <QWidget>
#include <cstdint>

#include "app/startup.h"
#include "main/pool_counts.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace zelt {

class TMainForm : public QWidget, public MainFormCore {
  Q_OBJECT

 public:
  // Builds the controls in their design state. `pool_counts` feeds the
  // database group in SQL mode; without it that group's fields stay empty.
  explicit TMainForm(PoolCountsSource pool_counts = nullptr);
  ~TMainForm() override;

  // Runs start-up (FormCreate). A failure ends it at its step and returns
  // false: the message is shown in an error box as soon as the event loop
  // runs (over the window, once shown) and the window goes on half started.
  bool Start();

  // Places the window in the middle of its screen's available area.
  void CenterOnScreen();

  // ShowTimer's handler: the four counters, the two load bars, and in SQL
  // mode the pool's counts after one leading blank.
  void ShowTimerTimer();

  // The client area's height: 320 in full, 232 once start-up has cut the
  // window below the internal channel group.
  static constexpr int kClientWidth = 257;
  static constexpr int kClientHeight = 320;

  // Design-time components, named as the window names them. The widgets are
  // owned by this window through Qt's parent links.
  QLabel* Label1;
  QLineEdit* Edit1;
  QLabel* Label2;
  QLineEdit* Edit2;
  QGroupBox* GroupBox2;
  QLabel* Label3;
  QLineEdit* Edit3;
  QLabel* Label5;
  QProgressBar* ProgressBar1;
  QGroupBox* GroupBox3;
  QLabel* Label4;
  QLineEdit* Edit4;
  QLabel* Label6;
  QProgressBar* ProgressBar2;
  QGroupBox* GroupBox1;
  QLabel* Label7;
  QLineEdit* Edit7;
  QLabel* Label8;
  QLineEdit* Edit8;
  QTimer ShowTimer{this};
  QTimer ClearTimer{this};

  // Start-up's cut below the internal channel group. `pixels` is the outer
  // height on the original platform, whose caption and dialog frame took 26
  // of them; here the window manager draws the frame, so the client area
  // gets what remains (258 gives 232, the top of the database group).
  void SetOuterHeight(int pixels) override;
  static constexpr int kOriginalFrameHeight = 26;

 protected:
  // Closing runs FormClose; when Stop cannot be written the error is shown
  // and the window stays open, so that closing again retries.
  void closeEvent(QCloseEvent* event) override;

  void SetShowTimerInterval(int ms) override { ShowTimer.setInterval(ms); }
  void SetClearTimerInterval(int ms) override { ClearTimer.setInterval(ms); }
  void EnableShowTimer() override;
  void EnableClearTimer() override;

 private:
  void ShowLoad();

  const PoolCountsSource pool_counts_;
};

// The one window of the program while it runs with a display; null before it
// is built and in console mode.
extern TMainForm* MainForm;

}  // namespace zelt
