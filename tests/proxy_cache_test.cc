// A cache hit as a way out of request handling: served without the origin
// under any spelling of the same key, and counted as the table says. (Which
// answers are stored is the file cache's own test.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/proxy_fixture.h"

namespace zelt::test {
namespace {

const std::string kAdmin = "[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n";

TEST(ProxyCacheTest, AStoredGetIsServedWithoutTheOrigin) {
  const std::string answer = "HTTP/1.0 404 Not Found\r\n\r\nnothing here";  // not examined
  {
    TestOrigin origin(TestOrigin::Fixed(answer));
    const int port = origin.port();
    ProxyUnderTest proxy(kAdmin, "Caching=1\n");
    ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
    const AdminView admin{&proxy};
    const std::string first = ProxyRequest("GET", port, "/Page?x=1");
    ASSERT_EQ(proxy.Exchange(first, "127.0.0.7"), answer);
    EXPECT_EQ(origin.connections(), 1);

    // The key is the upper-cased URL: another spelling is the same page.
    const std::string again = ProxyRequest("GET", port, "/PAGE?X=1", "X-Other: 1\r\n");
    EXPECT_EQ(proxy.Exchange(again, "127.0.0.8"), answer);
    EXPECT_EQ(origin.connections(), 1);
    // A hit counts the request and the bytes handed over, and nothing from
    // outside.
    EXPECT_EQ(admin.Counters(), (std::vector<std::string>{"2", std::to_string(answer.size()),
                                                          std::to_string(2 * answer.size())}));
    const std::vector<ClientRow> rows = ClientRows(admin.ClientPage());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].host, "127.0.0.8");
    EXPECT_EQ(rows[1].received, std::to_string(again.size()));
    EXPECT_EQ(rows[1].sent, std::to_string(answer.size()));
    const std::string server = admin.ServerPage();
    EXPECT_EQ(ServerValue(server, "Количество объектов в кэше:"), "1");
    EXPECT_EQ(ServerValue(server, "Текущий размер кэша, байт:"), std::to_string(answer.size()));
  }
}

}  // namespace
}  // namespace zelt::test
