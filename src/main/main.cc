// The program entry: chooses console mode or the window, runs start-up in
// it, and runs the Qt event loop on the main thread until the window closes
// (or, in console mode, SIGTERM or SIGINT arrives).

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/version.h"
#include "main/close_signals.h"
#include "main/console_form.h"
#include "main/main_form.h"
#include "main/message_box.h"
#include "manybase/pool.h"
#include "proxy/access_log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr char kUsage[] =
    "Usage: zelt [--headless] [--version] [--help]\n"
    "\n"
    "A caching HTTP proxy for a local network (port 3128 by default).\n"
    "\n"
    "  --headless   run without a window, even when a display is available;\n"
    "               this is the default when neither DISPLAY nor WAYLAND_DISPLAY is set\n"
    "  --version    print the version and exit\n"
    "  --help       print this help and exit\n"
    "\n"
    "Settings are read at start from Zelt.Ini in $ZELT_CONFIG_DIR, else\n"
    "$XDG_CONFIG_HOME/zelt, else ~/.config/zelt. The page cache directory\n"
    "(SaveData by default) is relative to the working directory.\n"
    "In console mode SIGTERM or SIGINT stops the server; SIGHUP is ignored.\n";

bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

zelt::PoolCounts LivePoolCounts() {
  return zelt::PoolCounts{zelt::CreatedConnectionCount(), zelt::FreeConnectionCount()};
}

// Ends the process once the loop has ended. Client threads may still be
// relaying: leaving here, before the form and the statics are destroyed,
// neither waits for them nor pulls anything from under their feet.
[[noreturn]] void LeaveProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that an ASan build makes at exit.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

// The access log is reopened on SIGUSR1 (log rotation). The signal is
// blocked in every thread and taken here, where reopening is safe.
void StartSignalThread() {
  sigset_t rotation;
  sigemptyset(&rotation);
  sigaddset(&rotation, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &rotation, nullptr);
  std::thread([rotation] {
    for (;;) {
      int received = 0;
      if (sigwait(&rotation, &received) == 0) zelt::ReopenAccessLog();
    }
  }).detach();
}

[[noreturn]] void RunConsole(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  zelt::ConsoleForm form(&LivePoolCounts);
  // A start-up that stops half way ends a console run at once with status
  // 1: a service manager sees the failure, instead of a process that serves
  // nothing. (The window stays half started, its message over it.)
  if (!form.Start()) LeaveProcess(1);
  LeaveProcess(application.exec());
}

// The window's life: built in its design state, started (a failure leaves it
// half started with the message in a box over it), shown centred, and run
// until it closes. Closing runs FormClose; the last window closed ends the
// loop with 0.
[[noreturn]] void RunWindow(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("zelt");
  QApplication::setDesktopFileName("zelt");
  QApplication::setWindowIcon(QIcon(":/zelt.png"));
  zelt::TMainForm form(&LivePoolCounts);
  zelt::MainForm = &form;
  zelt::InstallMessageBoxSink(&form);
  form.Start();
  form.CenterOnScreen();
  form.show();
  // A session's end or `kill` closes the window like its close button:
  // Stop is written and the file cache removed.
  zelt::CloseSignals close_signals([&form] { form.close(); });
  const int code = application.exec();
  zelt::CloseMessageBoxes();
  LeaveProcess(code);
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--version") {
      // The four numbers first, as the pages show them; the commit after
      // them tells two builds of one version apart.
      const std::string git = zelt::GitDescription();
      std::printf("zelt %s%s\n", zelt::ReadVersionText("FileVersion").c_str(),
                  git.empty() ? "" : (" (git " + git + ")").c_str());
      return 0;
    }
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--headless") {
      headless = true;
      continue;
    }
    std::fprintf(stderr, "zelt: unknown option '%s'\n\n%s", argv[i], kUsage);
    return 2;
  }

  // Start and Stop are written with the date and time separators of the
  // user's locale (LC_TIME).
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  // Sends use MSG_NOSIGNAL; this covers anything else that writes to a
  // closed socket. Settings are read only at start, so SIGHUP has nothing to
  // reload: it must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  // Before any other thread exists, so that all of them inherit the mask.
  StartSignalThread();

  if (headless || !HasDisplay()) RunConsole(argc, argv);
  RunWindow(argc, argv);
}
