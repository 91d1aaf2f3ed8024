// The real program with its window, on a private X server (Xvfb) under a
// real window manager (openbox), driven from outside as an operator would:
// xdotool for keys, xprop for what the window asks of the window manager,
// ImageMagick's import for what is on the screen, xclip for the text of a
// message box. Also the console's status line on a terminal (a pty) and off
// it. Needs the packages xvfb, openbox, xdotool, x11-utils, xclip and
// imagemagick.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

constexpr char kWindowTitle[] = "Универсальный прокси сервер";
constexpr char kBoxTitle[] = "Zelt";

// Runs a shell command and returns its stdout, its stderr thrown away;
// `status` gets the exit code.
std::string Shell(const std::string& command, int* status = nullptr) {
  return RunCommand(command + " 2>/dev/null", status);
}

bool HaveTool(const std::string& name) {
  int status = 0;
  Shell("command -v " + name, &status);
  return status == 0;
}

pid_t Spawn(const std::vector<std::string>& argv_text, int stdout_fd = -1) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(stdout_fd >= 0 ? stdout_fd : null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  std::vector<std::string> copy = argv_text;
  std::vector<char*> argv;
  for (std::string& text : copy) argv.push_back(text.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

void KillAndReap(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  if (!WaitUntil([&] { return ::waitpid(*pid, nullptr, WNOHANG) == *pid; }, 5000)) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }
  *pid = -1;
}

// Exit status of a child once it has ended, or -1 when it is still running
// after `timeout_ms`.
int WaitExit(pid_t* pid, int timeout_ms) {
  int result = -1;
  WaitUntil(
      [&] {
        int status = 0;
        if (::waitpid(*pid, &status, WNOHANG) != *pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout_ms);
  if (result >= 0) *pid = -1;
  return result;
}

// A display of our own for the life of one test: Xvfb picks a free display
// number and tells it through -displayfd; openbox manages its windows.
class XSession {
 public:
  XSession() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(ends[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", "-dpi", "96", nullptr);
      ::_exit(127);
    }
    xvfb_ = child;
    ::close(ends[1]);
    std::string number;
    char c;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // openbox may take long to start on a busy machine (a minute), and now
    // and then never announces itself there at all: one that has not come
    // up by then is started once more.
    for (const int wait_ms : {60000, 30000}) {
      if (ready_) break;
      KillAndReap(&window_manager_);
      window_manager_ = Spawn({"openbox"});
      ready_ = WaitUntil(
          [] {
            return Shell("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                   std::string::npos;
          },
          wait_ms);
    }
    if (!ready_) failure_ = "display " + display_ + ": " + Shell("xprop -root");
  }
  ~XSession() {
    KillAndReap(&window_manager_);
    KillAndReap(&xvfb_);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }

 private:
  pid_t xvfb_ = -1;
  pid_t window_manager_ = -1;
  std::string display_;
  bool ready_ = false;
  std::string failure_;
};

// The visible top-level window whose title is exactly `title`, or "".
std::string FindWindow(const std::string& title) {
  std::istringstream ids(Shell("xdotool search --onlyvisible --name '^" + title + "$'"));
  std::string id;
  ids >> id;
  return id;
}

std::string WaitForWindow(const std::string& title, int timeout_ms = 30000) {
  std::string id;
  WaitUntil([&] { return !(id = FindWindow(title)).empty(); }, timeout_ms);
  return id;
}

// Number of distinct colours inside a rectangle of a window's client area:
// 1 for an empty field, more once digits are drawn in it.
int ColoursIn(const std::string& window, const std::string& directory, int left, int top, int width,
              int height) {
  const std::string shot = directory + "/field.png";
  Shell("import -window " + window + " " + shot);
  std::ostringstream crop;
  crop << width << "x" << height << "+" << left << "+" << top;
  return std::atoi(
      Shell("convert " + shot + " -crop " + crop.str() + " +repage -format %k info:").c_str());
}

// The inside of Edit1..Edit4 in client coordinates (the fields of the two
// groups sit at 88,16 inside groups at 8,72 and 8,152), less the frame.
struct FieldInside {
  const char* name;
  int left, top;
};
constexpr FieldInside kCounterFields[] = {{"Edit1", 96 + 4, 8 + 4},
                                          {"Edit2", 96 + 4, 40 + 4},
                                          {"Edit3", 8 + 88 + 4, 72 + 16 + 4},
                                          {"Edit4", 8 + 88 + 4, 152 + 16 + 4}};
constexpr int kFieldInsideWidth = 137;
constexpr int kFieldInsideHeight = 13;

// The window's own process: the real binary with a display, a settings
// directory and a working directory of its own.
class WindowProcess {
 public:
  WindowProcess() : config_dir_(MakeTempDir("wconfig")), work_dir_(MakeTempDir("wwork")) {}
  ~WindowProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(config_dir_, ignored);
    std::filesystem::remove_all(work_dir_, ignored);
  }
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  void WriteIni(const std::string& text) const {
    std::ofstream(config_dir_ + "/Zelt.Ini", std::ios::binary) << text;
  }
  std::string ReadIni() const { return ReadFile(config_dir_ + "/Zelt.Ini"); }
  const std::string& work_dir() const { return work_dir_; }

  void Start() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    if (::chdir(work_dir_.c_str()) != 0) ::_exit(126);
    ::setenv("ZELT_CONFIG_DIR", config_dir_.c_str(), 1);
    ::execl(ZELT_BINARY, ZELT_BINARY, nullptr);
    ::_exit(127);
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  int WaitExit(int timeout_ms) { return test::WaitExit(&pid_, timeout_ms); }

 private:
  std::string config_dir_;
  std::string work_dir_;
  pid_t pid_ = -1;
};

// Closes a window the way its close button does: the window manager's own
// close (Alt+F4 in openbox) sends the window WM_DELETE_WINDOW.
void CloseThroughWindowManager(const std::string& window) {
  Shell("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
}

class WindowE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xclip", "import"}) {
      ASSERT_TRUE(HaveTool(tool)) << tool << " is missing: install the packages xvfb, openbox, "
                                  << "xdotool, x11-utils, xclip and imagemagick";
    }
    session_ = std::make_unique<XSession>();
    ASSERT_TRUE(session_->ready()) << "no X server with a window manager; " << session_->failure();
    shots_ = MakeTempDir("wshots");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(shots_, ignored);
  }

  std::unique_ptr<XSession> session_;
  std::string shots_;
};

TEST_F(WindowE2eTest, ShowsTrafficAndClosesThroughTheWindowManager) {
  const int port = FreePort();
  WindowProcess zelt;
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) +
                "\nCaching=1\n[General]\nShowTimer=250\n");
  zelt.Start();
  const std::string window = WaitForWindow(kWindowTitle);
  ASSERT_FALSE(window.empty()) << "the window did not appear";
  ASSERT_TRUE(std::filesystem::is_directory(zelt.work_dir() + "/SaveData"));

  // A fixed frame: minimum and maximum size agree (the file cache cuts the
  // database group off), and the window manager is asked for moving and
  // closing but neither minimising nor maximising.
  const std::string hints = Shell("xprop -id " + window + " WM_NORMAL_HINTS _MOTIF_WM_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 257 by 232"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 257 by 232"), std::string::npos) << hints;
  const size_t motif = hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ");
  ASSERT_NE(motif, std::string::npos) << hints;
  unsigned flags = 0, functions = 0;
  ASSERT_EQ(std::sscanf(hints.c_str() + motif, "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = %x, %x", &flags,
                        &functions),
            2);
  constexpr unsigned kMwmFunctionMinimize = 8, kMwmFunctionMaximize = 16, kMwmFunctionClose = 32;
  EXPECT_TRUE(functions & kMwmFunctionClose);
  EXPECT_FALSE(functions & (kMwmFunctionMinimize | kMwmFunctionMaximize));

  // Centred on the 1024 x 768 screen, give or take the window manager's frame.
  const std::string geometry = Shell("xdotool getwindowgeometry " + window);
  int x = 0, y = 0;
  const size_t at = geometry.find("Position: ");
  ASSERT_NE(at, std::string::npos) << geometry;
  ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Position: %d,%d", &x, &y), 2) << geometry;
  EXPECT_NEAR(x + 257 / 2, 1024 / 2, 30) << geometry;
  EXPECT_NEAR(y + 232 / 2, 768 / 2, 30) << geometry;

  // Traffic: pages fetched through the proxy from an origin on loopback, at
  // an uneven pace so that the bars show shares of the busiest interval,
  // and three clients that hold their connections open without a word.
  TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" +
                                      std::string(20000, 'z')));
  std::atomic<bool> stop_traffic{false};
  std::thread traffic([&] {
    for (int i = 0; i < 400 && !stop_traffic; ++i) {
      Exchange(port, ProxyRequest("GET", origin.port(), "/page" + std::to_string(i)), "127.0.0.1",
               5000);
      ::usleep((i % 7) * 25 * 1000);
    }
  });
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(ConnectFrom(port));

  // Refreshed: every counter field has digits in it.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const FieldInside& field : kCounterFields) {
          if (ColoursIn(window, shots_, field.left, field.top, kFieldInsideWidth,
                        kFieldInsideHeight) < 2) {
            return false;
          }
        }
        return true;
      },
      5000));
  ::usleep(1500 * 1000);  // a few refreshes with traffic under way
  const std::string screenshot = shots_ + "/window.png";
  Shell("import -frame -window " + window + " " + screenshot);
  stop_traffic = true;
  traffic.join();
  EXPECT_GT(std::filesystem::file_size(screenshot), 0u);
  if (const char* keep = std::getenv("ZELT_WINDOW_SCREENSHOT"); keep != nullptr && *keep) {
    std::filesystem::copy_file(screenshot, keep, std::filesystem::copy_options::overwrite_existing);
  }
  for (int fd : silent) ::close(fd);

  EXPECT_EQ(zelt.ReadIni().find("Stop="), std::string::npos);
  CloseThroughWindowManager(window);
  EXPECT_EQ(zelt.WaitExit(20000), 0);
  EXPECT_NE(zelt.ReadIni().find("Stop="), std::string::npos) << zelt.ReadIni();
  EXPECT_FALSE(std::filesystem::exists(zelt.work_dir() + "/SaveData"));
}

// Opens a listening socket on all addresses of an ephemeral port, so that
// the server's own bind on that port fails.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WindowE2eTest, TakenPortShowsTheSocketErrorAndTheWindowStaysUp) {
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  WindowProcess zelt;
  zelt.WriteIni("[Options]\nPort=" + std::to_string(taken.port()) +
                "\nCaching=0\n[General]\nShowTimer=100\n");
  zelt.Start();

  const std::string box = WaitForWindow(kBoxTitle);
  ASSERT_FALSE(box.empty()) << "no message box";
  const std::string window = FindWindow(kWindowTitle);
  ASSERT_FALSE(window.empty()) << "the window is not shown under its message box";

  // Ctrl+C in the box puts its text on the clipboard.
  std::string copied;
  WaitUntil(
      [&] {
        Shell("xdotool windowactivate --sync " + box + " key --clearmodifiers ctrl+c");
        copied = Shell("xclip -o -selection clipboard");
        return copied.find("Windows socket error") != std::string::npos;
      },
      30000);  // generous: the machine may be busy
  EXPECT_NE(copied.find("Windows socket error: "), std::string::npos) << copied;
  EXPECT_NE(copied.find("on API 'bind'"), std::string::npos) << copied;

  Shell("xdotool windowactivate --sync " + box + " key --clearmodifiers Return");
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(kBoxTitle).empty(); }, 30000));

  // Half started: still up, but never refreshed (ShowTimer would have ticked
  // a dozen times by now).
  ::usleep(1200 * 1000);
  EXPECT_TRUE(zelt.Running());
  EXPECT_EQ(FindWindow(kWindowTitle), window);
  for (const FieldInside& field : kCounterFields) {
    EXPECT_EQ(
        ColoursIn(window, shots_, field.left, field.top, kFieldInsideWidth, kFieldInsideHeight), 1)
        << field.name << " is not empty";
  }

  CloseThroughWindowManager(window);
  EXPECT_EQ(zelt.WaitExit(20000), 0);
  EXPECT_NE(zelt.ReadIni().find("Stop="), std::string::npos);
}

// Console mode draws its status line only on a terminal.
TEST(ConsoleStatusLineTest, OnATerminalOnly) {
  const int port = FreePort();
  const std::string config = MakeTempDir("sconfig");
  std::ofstream(config + "/Zelt.Ini")
      << "[Options]\nPort=" << port << "\nCaching=0\n[General]\nShowTimer=100\n";
  ::setenv("ZELT_CONFIG_DIR", config.c_str(), 1);

  // On a pty: the line, redrawn in place, and a line feed on the way out.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t on_terminal = Spawn({ZELT_BINARY, "--headless"}, slave);
  ::close(slave);
  std::string screen;
  WaitUntil(
      [&] {
        char buffer[4096];
        const int flags = ::fcntl(master, F_GETFL);
        ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) screen.append(buffer, n);
        size_t lines = 0;
        for (size_t at = 0;
             (at = screen.find("\rthreads 0 | requests 0 |", at)) != std::string::npos; ++at) {
          ++lines;
        }
        return lines >= 3;
      },
      10000);
  EXPECT_NE(screen.find("\rthreads 0 | requests 0 | external 0 B 0% | internal 0 B 0%\x1b[K"),
            std::string::npos)
      << screen;
  ::kill(on_terminal, SIGTERM);
  EXPECT_EQ(WaitExit(&on_terminal, 15000), 0);
  char rest[256];
  const ssize_t n = ::read(master, rest, sizeof rest);
  if (n > 0) screen.append(rest, n);
  EXPECT_EQ(screen.back(), '\n');
  ::close(master);

  // Into a file: nothing at all.
  const std::string out_path = config + "/stdout";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t off_terminal = Spawn({ZELT_BINARY, "--headless"}, out);
  ::close(out);
  ::usleep(800 * 1000);
  ::kill(off_terminal, SIGTERM);
  EXPECT_EQ(WaitExit(&off_terminal, 15000), 0);
  EXPECT_EQ(ReadFile(out_path), "");

  ::unsetenv("ZELT_CONFIG_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(config, ignored);
}

}  // namespace
}  // namespace zelt::test
