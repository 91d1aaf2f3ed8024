#include "main/message_box.h"

#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMessageBox>
#include <QPointer>
#include <QShortcut>
#include <QWidget>
#include <memory>
#include <thread>

#include "core/mutex.h"
#include "core/operator_message.h"

namespace zelt {
namespace {

// Held by a non-main thread from handing its box over until the box is
// dismissed, so that client threads' boxes come one at a time. The main
// thread never takes it: it may be the one that has to show the box.
Mutex other_thread_box_mu;

// Guards `boxes_closed` and every handed-over box's `done`. Order: taken
// after other_thread_box_mu, never the other way round.
Mutex handover_mu;
CondVar handover_done;
// Set once the event loop has ended: nothing will show a box any more.
bool boxes_closed ZELT_GUARDED_BY(handover_mu) = false;

// One message on its way from another thread to the main thread. Shared:
// a box that is never shown (the loop ended first) outlives the wait.
struct Handover {
  std::string message;
  bool done ZELT_GUARDED_BY(handover_mu) = false;
};

void WriteToStderr(const std::string& message) {
  const std::string line = message + "\n";
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) return;  // nowhere left to report
    written += static_cast<size_t>(n);
  }
}

// Runs on the main thread, from its event loop.
void ShowHandedOver(QPointer<QWidget> owner, const std::shared_ptr<Handover>& handover) {
  {
    MutexLock lock(&handover_mu);
    if (boxes_closed) return;
  }
  ShowErrorBox(owner.data(), handover->message);
  MutexLock lock(&handover_mu);
  handover->done = true;
  handover_done.SignalAll();
}

// Hands the box to the main thread and waits until it has been dismissed,
// or until the event loop has ended without showing it.
void ShowFromOtherThread(QPointer<QWidget> owner, const std::string& message) {
  MutexLock one_at_a_time(&other_thread_box_mu);
  auto handover = std::make_shared<Handover>();
  handover->message = message;
  MutexLock lock(&handover_mu);
  if (!boxes_closed) {
    // qApp outlives the loop, and boxes_closed is set before the loop's
    // owner lets go of it: posting here is safe.
    QMetaObject::invokeMethod(
        qApp, [owner, handover] { ShowHandedOver(owner, handover); }, Qt::QueuedConnection);
    while (!handover->done && !boxes_closed) handover_done.Wait(&handover_mu);
  }
  if (!handover->done) WriteToStderr(message);  // the program is ending: not lost
}

}  // namespace

QString MessageBoxText(const std::string& message) {
  QString text = QString::fromStdString(message);
  if (!text.isEmpty() && text.back() > QLatin1Char('.')) text += QLatin1Char('.');
  return text;
}

void ShowErrorBox(QWidget* parent, const std::string& message) {
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle),
                  MessageBoxText(message), QMessageBox::Ok, parent);
  box.setObjectName("OperatorMessageBox");
  // The operator may want the text elsewhere (a report, a search): it can be
  // selected with the mouse, and Ctrl+C copies all of it.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  QShortcut copy(QKeySequence::Copy, &box);
  QObject::connect(&copy, &QShortcut::activated,
                   [&box] { QGuiApplication::clipboard()->setText(box.text()); });
  box.exec();
}

void InstallMessageBoxSink(QWidget* parent) {
  {
    MutexLock lock(&handover_mu);
    boxes_closed = false;
  }
  const std::thread::id main_thread = std::this_thread::get_id();
  QPointer<QWidget> owner(parent);
  SetOperatorSink([main_thread, owner](const std::string& message) {
    if (std::this_thread::get_id() == main_thread) {
      ShowErrorBox(owner.data(), message);
    } else {
      ShowFromOtherThread(owner, message);
    }
  });
}

void CloseMessageBoxes() {
  MutexLock lock(&handover_mu);
  boxes_closed = true;
  handover_done.SignalAll();
}

}  // namespace zelt
