#include "main/message_box.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMessageBox>
#include <QPointer>
#include <QShortcut>
#include <QWidget>
#include <thread>

#include "core/mutex.h"
#include "core/operator_message.h"

namespace zelt {
namespace {

// Held by a non-main thread from handing its box over until the box is
// dismissed, so that client threads' boxes come one at a time. The main
// thread never takes it: it may be the one that has to show the box.
Mutex other_thread_box_mu;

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
  const std::thread::id main_thread = std::this_thread::get_id();
  QPointer<QWidget> owner(parent);
  SetOperatorSink([main_thread, owner](const std::string& message) {
    if (std::this_thread::get_id() == main_thread) {
      ShowErrorBox(owner.data(), message);
      return;
    }
    MutexLock lock(&other_thread_box_mu);
    // Runs the box on the main thread; this thread waits for its return.
    QMetaObject::invokeMethod(
        qApp, [owner, &message] { ShowErrorBox(owner.data(), message); },
        Qt::BlockingQueuedConnection);
  });
}

}  // namespace zelt
