#pragma once
// The access-log line of one request, kept while the request is served and
// written when it is done. Used by the steps of request handling on the
// request's client thread; costs nothing when no log is configured.

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/access_log.h"

namespace zelt {

// Enough of an answer's start to find its status line and Content-Type.
constexpr size_t kLogHeadBytes = 4096;

// The access-log line of one request, written when the request is done, on
// every way out. Costs nothing when no log is configured.
class RequestLog {
 public:
  RequestLog(const std::string& client, const std::string& request) : enabled_(AccessLogEnabled()) {
    if (!enabled_) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    entry_.start_unix = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    clock_gettime(CLOCK_MONOTONIC, &started_);
    entry_.client = client;
    // The request line's first two words: the method and the URL.
    const std::string_view line =
        std::string_view(request).substr(0, request.find_first_of("\r\n"));
    const size_t blank = line.find(' ');
    entry_.method = std::string(line.substr(0, blank));
    if (blank != std::string_view::npos) {
      const std::string_view rest = line.substr(blank + 1);
      entry_.url = std::string(rest.substr(0, rest.find(' ')));
    }
    entry_.result = "NONE";
    entry_.hierarchy = "HIER_NONE/-";
    entry_.content_type = "-";
  }
  ~RequestLog() { Write(); }
  // Writes the line now, when the request is done for its client before
  // this object's end; later calls write nothing.
  void Write() {
    if (!enabled_ || written_) return;
    written_ = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    entry_.elapsed_ms =
        (now.tv_sec - started_.tv_sec) * 1000 + (now.tv_nsec - started_.tv_nsec) / 1000000;
    WriteAccessLog(entry_);
  }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  bool enabled() const { return enabled_; }

  // A page the proxy composed, with the status the client saw.
  void Composed(const char* result, size_t reply_bytes, int status = 200) {
    if (!enabled_) return;
    entry_.result = result;
    entry_.status = status;
    entry_.bytes = static_cast<int64_t>(reply_bytes);
    entry_.content_type = "text/html";
  }
  // An answer from the cache or from upstream, whose head tells the status.
  void Answer(const char* result, std::string_view head, int64_t bytes) {
    if (!enabled_) return;
    entry_.result = result;
    entry_.status = AnswerStatus(head);
    entry_.bytes = bytes;
    entry_.content_type = AnswerContentType(head);
  }
  void Route(std::string hierarchy) {
    if (enabled_) entry_.hierarchy = std::move(hierarchy);
  }
  // A tunnel: its bytes to the client, with the status of its opening.
  void Tunnel(int status, int64_t bytes) {
    if (!enabled_) return;
    entry_.result = "TCP_TUNNEL";
    entry_.status = status;
    entry_.bytes = bytes;
  }

 private:
  const bool enabled_;
  bool written_ = false;
  timespec started_{};
  AccessLogEntry entry_;
};

}  // namespace zelt
