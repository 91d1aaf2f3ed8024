#pragma once
// The life of the server: the start-up steps that run when the main window
// is created and the shutdown steps that run when it is closed.
//
// MainFormCore is what the window (or, in console mode, its stand-in) is to
// the server: it owns the listener ServerSocket1 and two timers on the main
// thread. The toolkit side derives from it and supplies the timers and the
// window height; everything here runs on the main thread.

#include "proxy/listener.h"

namespace zelt {

class MainFormCore {
 public:
  virtual ~MainFormCore() = default;

  // Start-up, in its fixed order. Throws zelt::Error (or another
  // std::exception) at the step that fails; the steps after it are not run,
  // and the caller shows e.what() and goes on half started.
  void FormCreate();

  // Shutdown: writes Activity/Stop, then in file mode empties and removes
  // the cache directory. Throws SettingsError when Stop cannot be written;
  // nothing else is done then, and the window stays open.
  void FormClose();

  TServerSocket ServerSocket1;
  // The optional metrics endpoint, active only when Access/MetricsPort is set.
  TServerSocket MetricsSocket;

 protected:
  // The toolkit's part. Intervals in ms; 0 means the timer never ticks.
  virtual void SetShowTimerInterval(int ms) = 0;
  virtual void SetClearTimerInterval(int ms) = 0;
  virtual void EnableShowTimer() = 0;
  virtual void EnableClearTimer() = 0;
  // Outside SQL mode the window is cut below the internal channel group.
  virtual void SetOuterHeight(int pixels) = 0;

 private:
  // Steps of FormCreate.
  void ReadTimersAndLimits();
  void OpenListeners();
};

}  // namespace zelt
