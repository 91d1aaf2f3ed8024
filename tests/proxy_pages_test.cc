// The pages the proxy composes, as a client receives them, byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "support/loopback.h"
#include "support/proxy_fixture.h"

namespace zelt::test {
namespace {

// Each case sends one raw request and compares the whole reply, status line and page, with the
// page the proxy is expected to compose.
TEST(ProxyPagesTest, ErrorPagesByteForByte) {
  // Nothing listens on this port in the unreachable case, so the page for it must name this port.
  const int closed_port = FreePort();
  // The refused case asks for REFUSED.example in capitals and still gets the access-denied page,
  // so matching this rule's host ignores case.
  ProxyUnderTest proxy("[Access]\nClose=*&refused.example#\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  // An empty expected reply means the proxy closes without writing a byte, as for the three-byte
  // "GET".
  const struct {
    const char* why;
    std::string request, reply;
  } kCases[] = {
      {"port not a number", "GET http://host:80a/ HTTP/1.0\r\n\r\n",
       ExpectedErrorReply("Полученный запрос не поддается анализу.")},
      {"refused", "GET http://REFUSED.example/ HTTP/1.0\r\n\r\n",
       ExpectedErrorReply("Доступ к данной странице Вашему компьютеру запрещен.")},
      // With the default AdminHost 0.0.0.0 no client is the administrator.
      {"administrator's URL", "GET http://0.0.0.0:33333/MAINSTAT HTTP/1.0\r\n\r\n",
       ExpectedErrorReply("Ваш компьютер не имеет прав администратора.")},
      {"unreachable, direct, with markup in the URL",
       "GET http://127.0.0.1:" + std::to_string(closed_port) + "/a?b=<i>&c=\"d\" HTTP/1.0\r\n\r\n",
       ExpectedErrorReply(ExpectedUnreachable("/a?b=&lt;i&gt;&amp;c=&quot;d&quot;", "127.0.0.1",
                                              closed_port, kDirectRoute),
                          true)},
      {"unreachable: no path, so no host", "GET http://host HTTP/1.0\r\n\r\n",
       ExpectedErrorReply(ExpectedUnreachable("host", "", 80, kDirectRoute), true)},
      {"too short: no reply", "GET", ""},
  };
  for (const auto& c : kCases) {
    // The message after << is built only when the check fails: the request goes out a second time
    // so that the reply can be shown readable, which relies on the proxy answering it the same way
    // twice.
    EXPECT_EQ(proxy.Exchange(c.request), c.reply) << c.why << "\n"
                                                  << FromW(proxy.Exchange(c.request));
  }
}

TEST(ProxyPagesTest, UnreachableMasterProxyIsNamed) {
  const int closed_port = FreePort();
  ProxyUnderTest proxy("[General]\nProxyMode=2\nMasterProxyServer=127.0.0.1\nMasterProxyPort=" +
                       std::to_string(closed_port) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  // The route line names the master's address and port, while the path, host and port come from
  // the requested URL.
  EXPECT_EQ(proxy.Exchange("GET http://somehost:8080/a/b HTTP/1.0\r\n\r\n"),
            ExpectedErrorReply(
                ExpectedUnreachable("/a/b", "somehost", 8080,
                                    "связь через 127.0.0.1:" + std::to_string(closed_port) + "."),
                true));
}

TEST(ProxyPagesTest, AdministratorGetsTheUnknownCommandPage) {
  ProxyUnderTest proxy("[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string request = "GET http://127.0.0.5:33333/MAINSTAT/ HTTP/1.0\r\n\r\n";
  // The two exchanges differ only in the client address, so which page comes back depends on that
  // address matching AdminHost.
  EXPECT_EQ(proxy.Exchange(request, "127.0.0.5"),
            ExpectedErrorReply("Неизвестная команда администратора."));
  EXPECT_EQ(proxy.Exchange(request, "127.0.0.6"),
            ExpectedErrorReply("Ваш компьютер не имеет прав администратора."));
}

}  // namespace
}  // namespace zelt::test
