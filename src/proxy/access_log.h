#pragma once
// The optional access log: one line per client request in the common
// native format of caching proxies, so that existing log tools read it:
//
//   time.ms elapsed client result/status bytes method URL - hierarchy type
//
// Lines are appended with one write() each to a file opened with O_APPEND,
// which the kernel keeps whole and in order without a lock of ours; the
// request path never waits for another request's log line. Reopening (for
// log rotation) swaps the descriptor underneath the writers with dup2().

#include <cstdint>
#include <string>
#include <string_view>

namespace zelt {

struct AccessLogEntry {
  double start_unix = 0;  // seconds since 1970, when the request arrived
  int64_t elapsed_ms = 0;
  std::string client;        // dotted address
  std::string result;        // TCP_HIT, TCP_MISS, TCP_DENIED, NONE
  int status = 0;            // as the client saw it; 0 when unknown
  int64_t bytes = 0;         // bytes sent to the client
  std::string method;        // first word of the request line
  std::string url;           // second word of the request line
  std::string hierarchy;     // DIRECT/host, FIRSTUP_PARENT/host, HIER_NONE/-
  std::string content_type;  // from the answer's header, or "-"
};

// Opens (creating, mode 0640) the log for appending. Throws zelt::Error
// ("Unable to open access log <path>: <reason>") when it cannot.
void OpenAccessLog(const std::string& path);

// Reopens the same path, for log rotation; a failure keeps the old file.
// Any thread; returns whether the new file is in use.
bool ReopenAccessLog();

// Whether a log is open. Lock-free.
bool AccessLogEnabled();

// Appends one line; a failed write is ignored. Any thread.
void WriteAccessLog(const AccessLogEntry& entry);

// The line of an entry, with its "\n". Bytes of the client's own texts
// (method, URL) that are not printable ASCII, blanks included, are written
// as %XX, so that a request can never forge or split a line.
std::string FormatAccessLogLine(const AccessLogEntry& entry);

// The status code of an HTTP answer's first line ("HTTP/1.1 404 ..."), or 0.
int AnswerStatus(std::string_view answer);
// The value of its Content-Type header (up to ";" or the line end), or "-".
std::string AnswerContentType(std::string_view answer);

}  // namespace zelt
