#pragma once
// SIGTERM and SIGINT as the window's close: the signal handler only writes
// a byte into a pipe, and the main thread's event loop reads it and calls
// the close action there, where closing is safe. One per process.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace zelt {

class CloseSignals : public QObject {
  Q_OBJECT

 public:
  // `on_close` runs on the main thread for every SIGTERM or SIGINT.
  explicit CloseSignals(std::function<void()> on_close);
  ~CloseSignals() override;  // gives both signals their default action back
  CloseSignals(const CloseSignals&) = delete;
  CloseSignals& operator=(const CloseSignals&) = delete;

 private:
  std::function<void()> on_close_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace zelt
