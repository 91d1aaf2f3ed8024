#pragma once
// The one way from any thread to the operator. The window shows a message as
// a modal error box; console mode writes it to stderr as one UTF-8 line.
// Whoever owns the display installs the sink once, at start, on the main
// thread, before any other thread exists.

#include <functional>
#include <string>

namespace zelt {

// Shows `message` to the operator and returns once it has been handed over
// (for a message box: once the box has been dismissed). May be called from
// any thread; calls are shown one at a time.
void ShowOperatorMessage(const std::string& message);

// Replaces how messages are shown. The sink runs on the caller's thread and
// must itself return only once the message has been handed over. Without a
// sink, messages go to stderr.
using OperatorSink = std::function<void(const std::string&)>;
void SetOperatorSink(OperatorSink sink);

}  // namespace zelt
