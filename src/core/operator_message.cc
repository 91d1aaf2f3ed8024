#include "core/operator_message.h"

#include <unistd.h>

#include <utility>

#include "core/mutex.h"

namespace zelt {
namespace {

// Guards the sink. It is not held while a message is shown: a sink that
// waits for the main thread must not block the main thread's own messages.
Mutex sink_mu;
OperatorSink sink ZELT_GUARDED_BY(sink_mu);

// Serialises lines on stderr, so two failures never interleave.
Mutex stderr_mu;

void WriteLineToStderr(const std::string& message) {
  MutexLock lock(&stderr_mu);
  std::string line = message + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;  // nowhere to report that reporting failed
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void ShowOperatorMessage(const std::string& message) {
  OperatorSink current;
  {
    MutexLock lock(&sink_mu);
    current = sink;
  }
  if (current) {
    current(message);
  } else {
    WriteLineToStderr(message);
  }
}

void SetOperatorSink(OperatorSink new_sink) {
  MutexLock lock(&sink_mu);
  sink = std::move(new_sink);
}

}  // namespace zelt
