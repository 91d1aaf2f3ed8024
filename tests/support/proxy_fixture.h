#pragma once
// Helpers for the end-to-end tests of the proxy: a running zelt with a
// prepared Zelt.Ini, and the pages the proxy composes, built here from the
// literal pieces of their texts (not with the program's own builders).

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/zelt_process.h"

namespace zelt::test {

// Windows-1251 bytes of a UTF-8 text, by the program's run-time converter
// (whose every byte core/code_page_test holds against the C library's).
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
// "[Options]\nPort=<port>\n" followed by `options` (more keys of Options;
// by default the cache is off), then `sections` (whole further sections).
class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(const std::string& sections = "",
                          const std::string& options = "Caching=0\n");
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

// The page key of `url_text` worked out independently of the program: the
// reflected CRC-32 table, start value 0x17323217, no final inversion, over
// the upper-cased URL text, as a signed number. Tests use it to find a
// stored page's file and to pick URLs that share a key.
int32_t ExpectedPageKey(const std::string& url_text);

// `text` with every moment "dd.mm.yyyy hh:nn:ss" replaced by "<moment>".
std::string MaskMoments(const std::string& text);

// The rows of a server statistics page as (label, value) in UTF-8, in page
// order; empty when the text is no such page.
std::vector<std::pair<std::string, std::string>> ServerRows(const std::string& reply);
// One value of them by label ("Обработано запросов:"), or "<missing>".
std::string ServerValue(const std::string& reply, const std::string& label);

struct ClientRow {
  std::string colour, host, received, sent, started, last;
};
// The data rows of a client statistics page, in page order.
std::vector<ClientRow> ClientRows(const std::string& reply);

// The administrator's view of a running proxy: AdminHost must be `admin`
// and AdminPort `admin_port` in its settings.
struct AdminView {
  const ProxyUnderTest* proxy;
  std::string admin = "127.0.0.5";
  int admin_port = 33333;

  std::string Command(const std::string& path) const;
  std::string ServerPage() const { return Command("/MAINSTAT"); }
  // The server page once no other connection is being served (the probe
  // connection of the start-up check may still be), up to 5 s.
  std::string QuietServerPage() const;
  std::string ClientPage() const { return Command("/HOSTSTAT"); }
  // RequestCount, ExternalBytes and ClientBytes as shown on the server page.
  std::vector<std::string> Counters() const;
};

}  // namespace zelt::test
