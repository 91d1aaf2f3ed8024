// Access rules over the network: clients on different loopback source
// addresses, the requested hosts sent on to a master-proxy stub so that
// nothing needs to resolve. An allowed request gets the stub's answer, a
// refused one the access page.

#include <gtest/gtest.h>

#include <string>

#include "support/loopback.h"
#include "support/proxy_fixture.h"

namespace zelt::test {
namespace {

const std::string kAllowed = "HTTP/1.0 200 OK\r\n\r\nallowed";

struct Decision {
  const char* client;
  const char* url;  // as typed in the browser
  bool allowed;
};

void ExpectDecisions(const std::string& access_section, const Decision* begin,
                     const Decision* end) {
  TestOrigin master(TestOrigin::Fixed(kAllowed));
  ProxyUnderTest proxy("[General]\nProxyMode=2\nMasterProxyServer=127.0.0.1\nMasterProxyPort=" +
                       std::to_string(master.port()) + "\n" + access_section);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string refused =
      ExpectedErrorReply("Доступ к данной странице Вашему компьютеру запрещен.");
  for (const Decision* d = begin; d != end; ++d) {
    const std::string answer =
        proxy.Exchange(std::string("GET ") + d->url + " HTTP/1.0\r\n\r\n", d->client);
    EXPECT_EQ(answer, d->allowed ? kAllowed : refused) << d->client << " -> " << d->url;
  }
}

TEST(ProxyAccessTest, WorkedExample) {
  const Decision kDecisions[] = {
      {"127.0.0.7", "http://games/", true},       // the rule naming both wins
      {"127.0.0.7", "http://news/", false},       // 127.0.0.7 & *
      {"127.0.0.8", "http://Games/", false},      // * & GAMES, whatever the case
      {"127.0.0.8", "http://news/", true},        // no rule: Default=1
      {"127.0.0.9", "http://news:8080/", false},  // the port is not part of the host
      {"127.0.0.9", "http://mail/x", true},
  };
  ExpectDecisions(
      "[Access]\nDefault=1\nHostTerm=&\nItemTerm=#\nOpen=127.0.0.7&games#\n"
      "Close=127.0.0.7&*#*&games#127.0.0.9&news\n",
      std::begin(kDecisions), std::end(kDecisions));
}

TEST(ProxyAccessTest, TieGoesToTheEarlierOpenRule) {
  const Decision kDecisions[] = {
      {"127.0.0.7", "http://news/", true},
      {"127.0.0.7", "http://mail/", false},
      {"127.0.0.8", "http://NEWS/", true},
      {"127.0.0.8", "http://mail/", false},  // Default=0
  };
  ExpectDecisions("[Access]\nDefault=0\nOpen=*&news#\nClose=127.0.0.7&*#\n", std::begin(kDecisions),
                  std::end(kDecisions));
}

TEST(ProxyAccessTest, RuleForAnyClientAndAnyHostNeverDecides) {
  const Decision kDecisions[] = {
      {"127.0.0.7", "http://news/", false},
      {"127.0.0.8", "http://127.0.0.1/", false},
  };
  ExpectDecisions("[Access]\nDefault=0\nOpen=*&*#\n", std::begin(kDecisions), std::end(kDecisions));
}

// A rule that names 127.0.0.1 cannot be passed by spelling the address
// another way: such spellings are no address to the proxy.
TEST(ProxyAccessTest, OtherSpellingsOfARefusedAddressDoNotConnect) {
  TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\n\r\nsecret"));
  const std::string port = std::to_string(origin.port());
  ProxyUnderTest proxy("[Access]\nDefault=1\nClose=*&127.0.0.1#\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  EXPECT_EQ(proxy.Exchange("GET http://127.0.0.1:" + port + "/ HTTP/1.0\r\n\r\n"),
            ExpectedErrorReply("Доступ к данной странице Вашему компьютеру запрещен."));
  for (const std::string host : {"127.1", "2130706433", "127.0.0.01"}) {
    EXPECT_EQ(proxy.Exchange("GET http://" + host + ":" + port + "/ HTTP/1.0\r\n\r\n"),
              ExpectedErrorReply(ExpectedUnreachable("/", host, origin.port(), kDirectRoute), true))
        << host;
  }
  EXPECT_EQ(origin.connections(), 0);
}

}  // namespace
}  // namespace zelt::test
