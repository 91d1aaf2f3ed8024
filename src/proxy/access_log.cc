/*
 * Keeps one process-wide append descriptor for the access log and turns entries into single text
 * lines. Writers load the descriptor atomically without any lock and issue one write per line.
 * OpenAccessLog and ReopenAccessLog serialise on reopen_mu: the first replaces the descriptor and
 * closes the old one, while the second swaps a fresh file in under the same descriptor number with
 * dup2. FormatAccessLogLine builds each line and escapes the free-text fields through Field.
 * AnswerStatus and AnswerContentType pull the status and the type out of an answer's first bytes.
 */
#include "proxy/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/mutex.h"

namespace zelt {
namespace {

// -1 while no log is open; kept atomic so writers and AccessLogEnabled can read it without
// reopen_mu.
std::atomic<int> log_fd{-1};
// Guards log_path and serialises reopening; writers never take it.
Mutex reopen_mu;
std::string log_path ZELT_GUARDED_BY(reopen_mu);

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// Client-supplied text, made safe for one field of one line.
std::string Field(std::string_view text) {
  // An empty text becomes "-", so that every line keeps the same number of blank-separated fields.
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII other than the blank and '%' passes unchanged. '%' is escaped too, so a
    // literal "%20" in a URL cannot pass for an escape. For example, CR (0x0D) becomes "%0D",
    // which fits the four-byte buffer together with its NUL.
    if (byte > 0x20 && byte < 0x7F && byte != '%') {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // ASCII-only folding: adding 32 maps 'A'..'Z' onto 'a'..'z', and every other byte is compared
    // as it is.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void OpenAccessLog(const std::string& path) {
  // Opened before the lock is taken, so a failure throws without touching the log currently in
  // use.
  const int fd = OpenForAppend(path);
  if (fd < 0) {
    throw Error("Unable to open access log " + path + ": " + std::strerror(errno));
  }
  MutexLock lock(&reopen_mu);
  log_path = path;
  // A second OpenAccessLog replaces the open log, and the previous descriptor is closed.
  const int old = log_fd.exchange(fd);
  if (old >= 0) ::close(old);
}

bool ReopenAccessLog() {
  MutexLock lock(&reopen_mu);
  const int current = log_fd.load();
  // With no log open there is nothing to reopen.
  if (current < 0) return false;
  const int fresh = OpenForAppend(log_path);
  // On failure the current descriptor stays as it is, so writers keep appending to the old file.
  if (fresh < 0) return false;
  // dup2 swaps the file under the same descriptor number in one step: a
  // writer writes either to the old file or to the new one.
  const bool swapped = ::dup2(fresh, current) >= 0;
  ::close(fresh);
  return swapped;
}

bool AccessLogEnabled() { return log_fd.load(std::memory_order_relaxed) >= 0; }

void WriteAccessLog(const AccessLogEntry& entry) {
  const int fd = log_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const std::string line = FormatAccessLogLine(entry);
  // One write of a whole line to an O_APPEND file: never interleaved.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
}

std::string FormatAccessLogLine(const AccessLogEntry& entry) {
  // Rounds to whole milliseconds before splitting: 1765500000.1234 s gives 1765500000123 ms, which
  // prints as "1765500000.123"; the elapsed time is right-aligned in 6 columns.
  const int64_t ms_total = static_cast<int64_t>(entry.start_unix * 1000.0 + 0.5);
  char head[96];
  std::snprintf(head, sizeof head, "%" PRId64 ".%03d %6" PRId64 " ", ms_total / 1000,
                static_cast<int>(ms_total % 1000), entry.elapsed_ms);
  std::string line = head;
  line += Field(entry.client);
  line += ' ';
  line += entry.result;
  char status[16];
  // Always three digits, so an unknown status (0) prints as "/000".
  std::snprintf(status, sizeof status, "/%03d ", entry.status);
  line += status;
  line += std::to_string(entry.bytes);
  line += ' ';
  line += Field(entry.method);
  line += ' ';
  line += Field(entry.url);
  line += " - ";
  line += Field(entry.hierarchy);
  line += ' ';
  line += Field(entry.content_type);
  line += '\n';
  return line;
}

int AnswerStatus(std::string_view answer) {
  // "HTTP/x.y NNN"
  if (answer.size() < 12 || answer.substr(0, 5) != "HTTP/") return 0;
  // The first blank ends the version, and the three bytes after it must all be digits. For
  // example, "HTTP/1.0 2x0" gives 0.
  const size_t blank = answer.find(' ');
  if (blank == std::string_view::npos || blank + 4 > answer.size()) return 0;
  int status = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

std::string AnswerContentType(std::string_view answer) {
  // Only the header block is searched; without a blank line, find returns npos and substr keeps
  // the whole text. Starting after the first '\n' skips the status line.
  const size_t head_end = answer.find("\r\n\r\n");
  const std::string_view head = answer.substr(0, head_end);
  size_t line_start = head.find('\n');
  while (line_start != std::string_view::npos) {
    ++line_start;
    const size_t line_end = head.find('\n', line_start);
    std::string_view line =
        head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                   : line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(line.substr(0, colon), "Content-Type")) {
      std::string_view value = line.substr(colon + 1);
      // The value stops at ';' or CR: " text/plain; charset=utf-8\r" gives "text/plain".
      value = value.substr(0, value.find_first_of(";\r"));
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return value.empty() ? "-" : std::string(value);
    }
    // An npos here ends the loop after the last line.
    line_start = line_end;
  }
  return "-";
}

}  // namespace zelt
