#include "main/message_box.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/operator_message.h"
#include "main/main_form.h"
#include "support/wait.h"

namespace zelt {
namespace {

TEST(MessageBoxTextTest, FullStopAfterALastCharacterPastTheDot) {
  const struct {
    const char* message;
    const char* shown;
  } kCases[] = {
      {"", ""},
      {"No address specified", "No address specified."},
      {"Unable to write to Zelt.Ini", "Unable to write to Zelt.Ini."},
      {"Read error 104, Connection reset by peer", "Read error 104, Connection reset by peer."},
      {"refused.", "refused."},
      {"refused!", "refused!"},            // '!' sorts before '.'
      {"on API 'bind'", "on API 'bind'"},  // so do quotes and brackets
      {"(98)", "(98)"},
      {"port 3128", "port 3128."},  // digits sort after '.'
      {"Ошибка", "Ошибка."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MessageBoxText(c.message), QString::fromUtf8(c.shown)) << c.message;
  }
}

QMessageBox* OpenBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

bool ProcessEventsUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

// Plays the operator. A box runs its own event loop, so the driver lives on
// a timer that ticks inside it: it notes each box it meets, lets it stand
// for a while (long enough for a thread that does not wait to be seen going
// on), and then presses OK.
class Operator {
 public:
  struct Seen {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QWidget* parent;
    bool modal;
    int open_boxes;       // visible message boxes while this one stood
    int returned_before;  // callers that had returned when it was dismissed
  };

  explicit Operator(const std::atomic<int>* returned) : returned_(returned) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start();
  }
  const std::vector<Seen>& seen() const { return seen_; }

 private:
  void Look() {
    QMessageBox* box = OpenBox();
    if (box == nullptr) return;
    if (box != current_) {
      current_ = box;
      clock_.start();
      seen_.push_back({box->windowTitle(), box->text(), box->icon(), box->parentWidget(),
                       box->isModal(), 0, 0});
    }
    int open_boxes = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      open_boxes += qobject_cast<QMessageBox*>(window) != nullptr && window->isVisible();
    }
    seen_.back().open_boxes = std::max(seen_.back().open_boxes, open_boxes);
    if (clock_.elapsed() < 200) return;
    seen_.back().returned_before = returned_->load();
    current_ = nullptr;
    box->button(QMessageBox::Ok)->click();
  }

  const std::atomic<int>* const returned_;
  QTimer timer_;
  QElapsedTimer clock_;
  QMessageBox* current_ = nullptr;
  std::vector<Seen> seen_;
};

class MessageBoxSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    form_.show();
    InstallMessageBoxSink(&form_);
  }
  void TearDown() override { SetOperatorSink(nullptr); }

  TMainForm form_;
  std::atomic<int> returned_{0};
  Operator operator_{&returned_};
};

// A failing client thread hands its message to the main thread and goes on
// only once the operator has dismissed the box.
TEST_F(MessageBoxSinkTest, ClientThreadWaitsUntilTheBoxIsDismissed) {
  std::thread client([&] {
    ShowOperatorMessage("Write error 32, Broken pipe");
    ++returned_;
  });
  ASSERT_TRUE(ProcessEventsUntil([&] { return returned_ == 1; }, 10000));
  client.join();
  ASSERT_EQ(operator_.seen().size(), 1u);
  const Operator::Seen& box = operator_.seen()[0];
  EXPECT_EQ(box.title, "Zelt");
  EXPECT_EQ(box.text, "Write error 32, Broken pipe.");
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.parent, &form_);
  EXPECT_TRUE(box.modal);
  EXPECT_EQ(box.returned_before, 0) << "the client thread went on before the box was dismissed";
  EXPECT_EQ(OpenBox(), nullptr);
}

// Two failing threads: their boxes come one after the other, never stacked.
TEST_F(MessageBoxSinkTest, ClientThreadsBoxesComeOneAtATime) {
  auto fail = [&](const char* message) {
    ShowOperatorMessage(message);
    ++returned_;
  };
  std::thread first(fail, "first");
  std::thread second(fail, "second");
  ASSERT_TRUE(ProcessEventsUntil([&] { return returned_ == 2; }, 10000));
  first.join();
  second.join();
  ASSERT_EQ(operator_.seen().size(), 2u);
  QStringList texts;
  for (size_t i = 0; i < 2; ++i) {
    const Operator::Seen& box = operator_.seen()[i];
    texts << box.text;
    EXPECT_EQ(box.open_boxes, 1) << "box " << i;
    EXPECT_EQ(box.returned_before, static_cast<int>(i)) << "box " << i;
  }
  texts.sort();
  EXPECT_EQ(texts, QStringList({"first.", "second."}));
}

// On the main thread the box is shown at once, in its own event loop, and
// the call returns once it is dismissed.
TEST_F(MessageBoxSinkTest, MainThreadShowsTheBoxDirectly) {
  ShowOperatorMessage("Invalid argument to time encode");
  ASSERT_EQ(operator_.seen().size(), 1u);
  EXPECT_EQ(operator_.seen()[0].text, "Invalid argument to time encode.");
  EXPECT_EQ(OpenBox(), nullptr);
}

// Fault: a client thread waiting for its box while the event loop had ended
// kept shutdown, which waits for every client thread, from ever finishing.
TEST(MessageBoxCloseTest, WaitingThreadGoesOnOnceTheLoopHasEnded) {
  TMainForm form;
  InstallMessageBoxSink(&form);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(ends[1], STDERR_FILENO);

  std::atomic<int> returned{0};
  std::thread client([&] {
    ShowOperatorMessage("Read error 110, Connection timed out");
    ++returned;
  });
  // No event loop runs: the box cannot be shown, the thread waits.
  ::usleep(200 * 1000);
  const int before_close = returned;
  CloseMessageBoxes();
  test::WaitUntil([&] { return returned != 0; }, 5000);
  const int after_close = returned;
  if (after_close == 1) client.join();
  // Later messages do not wait at all.
  std::thread([] { ShowOperatorMessage("Write error 32, Broken pipe"); }).join();

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(ends[1]);
  char buffer[512];
  const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
  ::close(ends[0]);
  // The box posted before the close must not pop up later.
  QApplication::processEvents();
  EXPECT_EQ(OpenBox(), nullptr);
  SetOperatorSink(nullptr);

  EXPECT_EQ(before_close, 0);
  ASSERT_EQ(after_close, 1) << "the client thread still waits after the loop ended";
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
            "Read error 110, Connection timed out\nWrite error 32, Broken pipe\n");
}

}  // namespace
}  // namespace zelt
