#pragma once
// Helpers for the end-to-end tests of the proxy: a running zelt with a
// prepared Zelt.Ini, and the pages the proxy composes, built here from the
// literal pieces of their texts (not with the program's own builders).

#include <string>

#include "support/zelt_process.h"

namespace zelt::test {

// Windows-1251 bytes of a UTF-8 text, by the C library's converter.
std::string W(const std::string& utf8);
// And back, for messages.
std::string FromW(const std::string& cp1251);

// "HTTP/1.0 200 OK" envelope around `body`.
std::string ExpectedReply(const std::string& body);
// The error page around a message given in UTF-8 (or, with
// `message_is_cp1251`, already in Windows-1251), in its envelope.
std::string ExpectedErrorReply(const std::string& message, bool message_is_cp1251 = false);
// The unreachable message in Windows-1251; `route` is the UTF-8 text of the
// route line ("прямая связь с запрашиваемым сервером." or "связь через
// host:port.").
std::string ExpectedUnreachable(const std::string& path, const std::string& host, int port,
                                const std::string& route);
inline constexpr char kDirectRoute[] = "прямая связь с запрашиваемым сервером.";

// zelt --headless on a free port. The file starts with
// "[Options]\nPort=<port>\nCaching=0\n" followed by `options` (more keys of
// Options), then `sections` (whole further sections).
class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(const std::string& sections = "", const std::string& options = "");
  ~ProxyUnderTest();
  ProxyUnderTest(const ProxyUnderTest&) = delete;
  ProxyUnderTest& operator=(const ProxyUnderTest&) = delete;

  bool listening() const { return listening_; }
  int port() const { return port_; }
  ZeltProcess& process() { return process_; }

  // Sends `request` from `source` and returns all that comes back until the
  // proxy closes.
  std::string Exchange(const std::string& request, const std::string& source = "127.0.0.1") const;

  // "VmHWM" or "VmRSS" of the process, in kB (0 when unknown).
  long MemoryKb(const char* field) const;

 private:
  ZeltProcess process_;
  int port_ = 0;
  bool listening_ = false;
};

}  // namespace zelt::test
