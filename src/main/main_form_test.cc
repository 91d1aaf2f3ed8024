/*
 * Tests the status window: its controls against a design table, the font and how the captions fit,
 * the window flags and centring, and the refresh arithmetic. The refresh is driven by calling
 * ShowTimerTimer directly with chosen ServerState byte totals. Start-up and close run against a
 * temporary settings directory named by ZELT_CONFIG_DIR, with operator messages captured by a sink
 * instead of shown in boxes. Each case starts from ResetCounters and Caching 1.
 */
#include "main/main_form.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/operator_message.h"
#include "core/server_state.h"
#include "support/files.h"

namespace zelt {
namespace {

// A port on 127.0.0.1 that was free a moment ago, as settings text: Port
// must be a real port, 1 to 65535.
std::string FreePortText() {
  // Binding to port 0 lets the system pick an ephemeral port, and getsockname reads back which one
  // it chose.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket is closed before returning, so the server can bind the port itself.
  return std::to_string(ntohs(address.sin_port));
}

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
bool ProcessEventsUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < ms) {
    // Each pass processes events for at most 20 ms, so the predicate is checked again at least
    // that often.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Checked once more after the loop, so a condition met during the last pass still counts.
  return done();
}

void ProcessEventsFor(int ms) {
  // The predicate never holds, so this always spins the loop for the full time.
  ProcessEventsUntil([] { return false; }, ms);
}

QString Utf8(const char* text) { return QString::fromUtf8(text); }

class MainFormTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetCounters();
    // Caching 1 is outside SQL mode, so the database fields stay empty unless a case sets 2.
    ServerState.Caching = 1;
  }
};

// Every design-time control: its name, its parent, where it sits (labels size
// themselves to their caption, so only their position is fixed) and its text.
struct ControlSpec {
  const char* name;
  const char* parent;
  QRect geometry;  // labels: width and height 0
  const char* caption;
};

// Mirrors the constructor's calls one for one, including each caption's surrounding blanks.
const ControlSpec kControls[] = {
    {"Label1", "MainForm", {16, 12, 0, 0}, "Потоков"},
    {"Edit1", "MainForm", {96, 8, 145, 21}, ""},
    {"Label2", "MainForm", {16, 44, 0, 0}, "Запросов"},
    {"Edit2", "MainForm", {96, 40, 145, 21}, ""},
    {"GroupBox2", "MainForm", {8, 72, 241, 73}, " Внешний канал "},
    {"Label3", "GroupBox2", {16, 20, 0, 0}, "Трафик"},
    {"Edit3", "GroupBox2", {88, 16, 145, 21}, ""},
    {"Label5", "GroupBox2", {16, 48, 0, 0}, "Загрузка"},
    {"ProgressBar1", "GroupBox2", {88, 48, 145, 16}, ""},
    {"GroupBox3", "MainForm", {8, 152, 241, 73}, " Внутренний канал "},
    {"Label4", "GroupBox3", {16, 20, 0, 0}, "Трафик"},
    {"Edit4", "GroupBox3", {88, 16, 145, 21}, ""},
    {"Label6", "GroupBox3", {16, 48, 0, 0}, "Загрузка"},
    {"ProgressBar2", "GroupBox3", {88, 48, 145, 16}, ""},
    {"GroupBox1", "MainForm", {8, 232, 241, 81}, " Каналы подключения к БД "},
    {"Label7", "GroupBox1", {16, 22, 0, 0}, "Создано"},
    {"Edit7", "GroupBox1", {88, 20, 145, 21}, ""},
    {"Label8", "GroupBox1", {16, 51, 0, 0}, "Свободно"},
    {"Edit8", "GroupBox1", {88, 48, 145, 21}, ""},
};

TEST_F(MainFormTest, ControlsInTheirDesignState) {
  TMainForm form;
  EXPECT_EQ(form.objectName(), "MainForm");
  EXPECT_EQ(form.windowTitle(), Utf8("Универсальный прокси сервер"));

  for (const ControlSpec& want : kControls) {
    SCOPED_TRACE(want.name);
    auto* control = form.findChild<QWidget*>(want.name);
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->parentWidget(), nullptr);
    // Checks the Qt parent chain, which is what gives the window ownership of the widget.
    EXPECT_EQ(control->parentWidget()->objectName(), want.parent);
    // Labels size themselves, so only their top-left corner and text are compared.
    if (auto* label = qobject_cast<QLabel*>(control)) {
      EXPECT_EQ(label->pos(), want.geometry.topLeft());
      EXPECT_EQ(label->text(), Utf8(want.caption));
    } else {
      EXPECT_EQ(control->geometry(), want.geometry);
    }
    if (auto* group = qobject_cast<QGroupBox*>(control)) {
      EXPECT_EQ(group->title(), Utf8(want.caption));
    }
    if (auto* field = qobject_cast<QLineEdit*>(control)) {
      EXPECT_TRUE(field->text().isEmpty());
      EXPECT_FALSE(field->isEnabled());
      EXPECT_TRUE(field->isReadOnly());
      EXPECT_EQ(field->focusPolicy(), Qt::NoFocus);
    }
    if (auto* bar = qobject_cast<QProgressBar*>(control)) {
      EXPECT_EQ(bar->minimum(), 0);
      EXPECT_EQ(bar->maximum(), 100);
      EXPECT_EQ(bar->value(), 0);
    }
  }
  EXPECT_EQ(form.findChild<QTimer*>("ShowTimer"), &form.ShowTimer);
  EXPECT_EQ(form.findChild<QTimer*>("ClearTimer"), &form.ClearTimer);
  // The constructor must not start either timer; only start-up enables them.
  EXPECT_FALSE(form.ShowTimer.isActive());
  EXPECT_FALSE(form.ClearTimer.isActive());
}

// With the desktop's font at 8 points every caption must still fit beside
// its field and inside its group: no two controls overlap, none sticks out.
TEST_F(MainFormTest, CaptionsFitTheLayoutAtEightPoints) {
  TMainForm form;
  EXPECT_EQ(form.font().pointSize(), 8);
  // The offscreen platform works at 96 dots per inch, the layout's own.
  ASSERT_EQ(form.logicalDpiY(), 96);
  // 8 points at 96 dots per inch is 8 * 96 / 72 = 10.67 pixels, which the font reports as 11.
  EXPECT_EQ(QFontInfo(form.font()).pixelSize(), 11);

  std::vector<QWidget*> controls;
  for (const ControlSpec& want : kControls) {
    controls.push_back(form.findChild<QWidget*>(want.name));
  }
  for (QWidget* control : controls) {
    // A control's geometry is in its parent's coordinates, so the parent's area starts at 0,0.
    const QRect inside(QPoint(0, 0), control->parentWidget()->size());
    EXPECT_TRUE(inside.contains(control->geometry()))
        << control->objectName().toStdString() << " sticks out of its parent";
    for (QWidget* other : controls) {
      // Only siblings are compared, since a group's children and the window's direct children use
      // different origins.
      if (other == control || other->parentWidget() != control->parentWidget()) continue;
      EXPECT_FALSE(control->geometry().intersects(other->geometry()))
          << control->objectName().toStdString() << " overlaps "
          << other->objectName().toStdString();
    }
  }
}

TEST_F(MainFormTest, FixedCentredWindowWithACloseButtonOnly) {
  TMainForm form;
  EXPECT_EQ(form.size(), QSize(257, 320));
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));

  form.CenterOnScreen();
  const QRect screen = form.screen()->availableGeometry();
  // Allows one pixel of rounding: a 257-wide window in an even-width area cannot be centred
  // exactly.
  EXPECT_LE((form.geometry().center() - screen.center()).manhattanLength(), 1);
}

class ShowTimerTimerTest : public MainFormTest {
 protected:
  // Values are running totals, not per-interval counts; each Tick is one refresh with no timer
  // involved.
  void Tick(int64_t external, int64_t client) {
    ServerState.ExternalBytes = external;
    ServerState.ClientBytes = client;
    form_.ShowTimerTimer();
  }
  static std::string Bar(const QProgressBar* bar) {
    std::ostringstream text;
    text << bar->value() << " of " << bar->minimum() << ".." << bar->maximum();
    return text.str();
  }

  PoolCounts pool_{};
  // Declared after pool_ and reading it on every call, so a case can change pool_ between ticks.
  TMainForm form_{[this] { return pool_; }};
};

TEST_F(ShowTimerTimerTest, NoTrafficLeavesTheBarsInTheirDesignState) {
  ServerState.ActiveThreads = 3;
  ServerState.RequestCount = 17;
  Tick(0, 0);
  EXPECT_EQ(form_.Edit1->text(), "3");
  EXPECT_EQ(form_.Edit2->text(), "17");
  EXPECT_EQ(form_.Edit3->text(), "0");
  EXPECT_EQ(form_.Edit4->text(), "0");
  EXPECT_EQ(Bar(form_.ProgressBar1), "0 of 0..100");
  EXPECT_EQ(Bar(form_.ProgressBar2), "0 of 0..100");
}

TEST_F(ShowTimerTimerTest, BarsShowTheLastIntervalAgainstTheBusiest) {
  // The internal channel starts later than the external one: its bar keeps
  // its design state until its first byte.
  Tick(1000, 0);
  // First tick: previous 0, so the interval is 1000, which becomes the peak and fills the bar.
  EXPECT_EQ(Bar(form_.ProgressBar1), "1000 of 0..1000");
  EXPECT_EQ(Bar(form_.ProgressBar2), "0 of 0..100");

  // The busiest interval so far, then an idle one.
  Tick(6000, 2500);
  // 6000 - 1000 = 5000, a new peak; the internal channel's first 2500 bytes are its peak too.
  EXPECT_EQ(Bar(form_.ProgressBar1), "5000 of 0..5000");
  EXPECT_EQ(Bar(form_.ProgressBar2), "2500 of 0..2500");
  Tick(6000, 2500);
  // Equal totals give a zero interval: the bar empties but keeps the peak as its maximum.
  EXPECT_EQ(Bar(form_.ProgressBar1), "0 of 0..5000");
  EXPECT_EQ(Bar(form_.ProgressBar2), "0 of 0..2500");
  EXPECT_EQ(form_.Edit3->text(), "6000");
  EXPECT_EQ(form_.Edit4->text(), "2500");

  // A quieter interval is a share; a new peak fills the bar.
  Tick(7000, 3000);
  // 7000 - 6000 = 1000 of the 5000 peak; 3000 - 2500 = 500 of 2500.
  EXPECT_EQ(Bar(form_.ProgressBar1), "1000 of 0..5000");
  EXPECT_EQ(Bar(form_.ProgressBar2), "500 of 0..2500");
  Tick(17000, 3100);
  // 17000 - 7000 = 10000 raises the peak; 3100 - 3000 = 100 stays under the old 2500.
  EXPECT_EQ(Bar(form_.ProgressBar1), "10000 of 0..10000");
  EXPECT_EQ(Bar(form_.ProgressBar2), "100 of 0..2500");
  EXPECT_EQ(ServerState.ExternalPeak, 10000);
  EXPECT_EQ(ServerState.ClientPeak, 2500);
  EXPECT_EQ(ServerState.ExternalPrevious, 17000);
  EXPECT_EQ(ServerState.ClientPrevious, 3100);
}

TEST_F(ShowTimerTimerTest, HugeIntervalStillFillsItsBar) {
  // 6 << 30 is 6442450944 bytes, more than a progress bar's int range can hold directly.
  constexpr int64_t kSixGigabytes = int64_t{6} << 30;
  Tick(kSixGigabytes, 0);
  EXPECT_EQ(form_.Edit3->text(), "6442450944");
  EXPECT_GT(form_.ProgressBar1->maximum(), 0);
  EXPECT_EQ(form_.ProgressBar1->value(), form_.ProgressBar1->maximum());
  Tick(kSixGigabytes + kSixGigabytes / 2, 0);
  // The second interval is 3 GiB, half the first, so the bar must read half of its maximum.
  EXPECT_EQ(form_.ProgressBar1->value(), form_.ProgressBar1->maximum() / 2);
}

TEST_F(ShowTimerTimerTest, PoolCountsOnlyInSqlModeAfterOneBlank) {
  pool_ = {12, 5};
  for (int caching : {0, 1}) {
    // Caching 0 and 1 must leave both pool fields empty, even with a source supplied.
    ServerState.Caching = caching;
    Tick(10, 10);
    EXPECT_TRUE(form_.Edit7->text().isEmpty()) << "Caching " << caching;
    EXPECT_TRUE(form_.Edit8->text().isEmpty()) << "Caching " << caching;
  }
  ServerState.Caching = 2;
  ServerState.RequestCount = 4;
  Tick(20, 20);
  EXPECT_EQ(form_.Edit2->text(), "4");
  // Pool counts carry one leading blank; the request counter beside them does not.
  EXPECT_EQ(form_.Edit7->text(), " 12");
  EXPECT_EQ(form_.Edit8->text(), " 5");
  pool_ = {256, 0};
  Tick(20, 20);
  EXPECT_EQ(form_.Edit7->text(), " 256");
  EXPECT_EQ(form_.Edit8->text(), " 0");
}

// Start-up and close against a settings file of the test's own; no cache
// directory (Caching 0) and an ephemeral port unless a case says otherwise.
class MainFormStartTest : public MainFormTest {
 protected:
  void SetUp() override {
    MainFormTest::SetUp();
    directory_ = test::MakeTempDir("window");
    // Any existing value is saved so that TearDown can restore it.
    const char* old = std::getenv("ZELT_CONFIG_DIR");
    if (old != nullptr) saved_config_dir_ = old;
    ::setenv("ZELT_CONFIG_DIR", directory_.c_str(), 1);
    SetOperatorSink([this](const std::string& message) { messages_.push_back(message); });
  }
  void TearDown() override {
    SetOperatorSink(nullptr);
    // Empty means there was no variable before, so it is removed rather than set to an empty
    // string.
    if (saved_config_dir_.empty()) {
      ::unsetenv("ZELT_CONFIG_DIR");
    } else {
      ::setenv("ZELT_CONFIG_DIR", saved_config_dir_.c_str(), 1);
    }
    std::filesystem::remove_all(directory_);
  }
  // The settings file lives directly in the directory that ZELT_CONFIG_DIR names.
  void WriteSettings(const std::string& text) { std::ofstream(directory_ + "/Zelt.Ini") << text; }
  std::string ReadSettings() {
    std::ifstream file(directory_ + "/Zelt.Ini");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string directory_;
  std::string saved_config_dir_;
  std::vector<std::string> messages_;
};

TEST_F(MainFormStartTest, RefreshesOnlyWithANonZeroShowTimer) {
  const struct {
    int show_timer;
    bool refreshes;
  } kCases[] = {{0, false}, {30, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "ShowTimer=" << c.show_timer);
    WriteSettings("[Options]\nPort=" + FreePortText() +
                  "\nCaching=0\n[General]\nShowTimer=" + std::to_string(c.show_timer) + "\n");
    TMainForm form;
    // Each case builds a new window against freshly written settings, with a port that is free at
    // that moment.
    ASSERT_TRUE(form.Start());
    EXPECT_TRUE(form.ServerSocket1.Active());
    EXPECT_TRUE(form.ClearTimer.isActive());
    EXPECT_EQ(form.ShowTimer.isActive(), c.refreshes);
    // Fields fill within a few intervals, or never: a QTimer started with
    // interval 0 would fill them on the first pass of the loop.
    const bool filled =
        ProcessEventsUntil([&] { return !form.Edit1->text().isEmpty(); }, c.refreshes ? 5000 : 400);
    EXPECT_EQ(filled, c.refreshes);
    EXPECT_EQ(form.Edit3->text().isEmpty(), !c.refreshes);
    EXPECT_TRUE(messages_.empty());
    // Releases the port before the next case builds its own window.
    form.ServerSocket1.Deactivate();
  }
}

TEST_F(MainFormStartTest, OutsideSqlModeTheDatabaseGroupIsCutOff) {
  TMainForm design;
  // Before start-up the 320-pixel window shows the whole database group, whose bottom row is 232 +
  // 81 - 1 = 312.
  EXPECT_LE(design.GroupBox1->geometry().bottom(), design.height() - 1);

  WriteSettings("[Options]\nPort=" + FreePortText() + "\nCaching=0\n[General]\nShowTimer=20\n");
  // A source is supplied on purpose: Caching 0 must still keep the pool fields empty.
  TMainForm form(+[] { return PoolCounts{3, 3}; });
  ASSERT_TRUE(form.Start());
  EXPECT_EQ(form.size(), QSize(257, 232));
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  // The group's top edge is the first row out of sight.
  EXPECT_GE(form.GroupBox1->geometry().top(), form.height());
  EXPECT_LT(form.GroupBox3->geometry().bottom(), form.height());
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form.Edit1->text().isEmpty(); }, 5000));
  EXPECT_TRUE(form.Edit7->text().isEmpty());
  EXPECT_TRUE(form.Edit8->text().isEmpty());
  form.ServerSocket1.Deactivate();
}

// Opens a listening socket on an ephemeral loopback-and-all port, so that the
// server's bind on 0.0.0.0 with that port fails.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Listening on all addresses as well as loopback makes the server's own bind on the same port
    // fail.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // On any failed step port_ stays 0, which the test rejects before using it.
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

TEST_F(MainFormStartTest, TakenPortLeavesTheWindowHalfStarted) {
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  WriteSettings("[Options]\nPort=" + std::to_string(taken.port()) +
                "\nCaching=0\n[General]\nShowTimer=20\n");
  TMainForm form;
  EXPECT_FALSE(form.Start());
  EXPECT_FALSE(form.ServerSocket1.Active());
  // Start stopped before enabling either timer.
  EXPECT_FALSE(form.ShowTimer.isActive());
  EXPECT_FALSE(form.ClearTimer.isActive());
  // The message waits for the event loop, so that it appears over the window.
  EXPECT_TRUE(messages_.empty());
  ASSERT_TRUE(ProcessEventsUntil([&] { return !messages_.empty(); }, 5000));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("Windows socket error"), std::string::npos) << messages_[0];
  EXPECT_NE(messages_[0].find("'bind'"), std::string::npos) << messages_[0];
  // Start-up got as far as the cut and the start moment before it stopped.
  EXPECT_EQ(form.height(), 232);
  // Start= in the settings shows start-up recorded its start moment before the bind failed.
  EXPECT_NE(ReadSettings().find("Start="), std::string::npos);
  // With ShowTimer never started, 200 ms of event processing must leave the counter fields empty.
  ProcessEventsFor(200);
  for (QLineEdit* field : {form.Edit1, form.Edit2, form.Edit3, form.Edit4}) {
    EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
  }
}

TEST_F(MainFormStartTest, CloseWritesStopOrKeepsTheWindowOpen) {
  WriteSettings("[Options]\nPort=" + FreePortText() + "\nCaching=0\n");
  TMainForm form;
  ASSERT_TRUE(form.Start());
  form.show();
  ASSERT_TRUE(form.isVisible());

  // Stop cannot be written: the settings directory lies under a plain file.
  const std::string blocked = directory_ + "/Zelt.Ini/nested";
  ::setenv("ZELT_CONFIG_DIR", blocked.c_str(), 1);
  // close returns false because closeEvent ignored the event.
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "Unable to write to Zelt.Ini");

  // Closing again retries, and this time it works.
  ::setenv("ZELT_CONFIG_DIR", directory_.c_str(), 1);
  EXPECT_EQ(ReadSettings().find("Stop="), std::string::npos);
  EXPECT_TRUE(form.close());
  EXPECT_FALSE(form.isVisible());
  EXPECT_NE(ReadSettings().find("Stop="), std::string::npos);
  // The successful close adds no second message.
  EXPECT_EQ(messages_.size(), 1u);
  form.ServerSocket1.Deactivate();
}

}  // namespace
}  // namespace zelt
