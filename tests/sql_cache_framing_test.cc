// The SQL cache (Caching=2) against an origin that keeps its connection
// open: the answer ends where its framing says, is stored as a row, and a
// hit from the row ends as soon as the page is written. The proxy waits
// 120 s for a silent origin, so a wait for any close shows as a failed
// deadline, not as a slow pass.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "sql_cache_fixture.h"
#include "support/keepalive_origin.h"

namespace zelt::test {
namespace {

using zelt::test::TestSchema;

// The reply to `request` and whether the proxy closed within 15 s.
std::pair<std::string, bool> AskAndWaitForClose(int port, const std::string& request) {
  std::string reply;
  const int fd = ConnectFrom(port);
  if (fd < 0) return {reply, false};
  SendAll(fd, request);
  const long long deadline = NowMs() + 15000;
  char buffer[65536];
  bool closed = false;
  while (!closed) {
    const long long left = deadline - NowMs();
    if (left <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
    } else {
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return {reply, closed};
}

TEST(SqlCacheFramingTest, StoredPagesComeBackWholeAndTheHitEndsAtOnce) {
  TestSchema schema;
  ASSERT_NO_FATAL_FAILURE(schema.Create());
  SqlZelt zelt(schema.conninfo(), ServerUser(schema.admin()), "BaseSocketIdle=120000\n");
  ASSERT_TRUE(zelt.listening()) << zelt.process().Stderr();
  std::string body(40000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 % 251);

  for (const bool keep_alive : {false, true}) {
    // From an origin that closes, only the hit is on trial; from one that
    // stays open, the miss's end and its store too.
    SCOPED_TRACE(keep_alive ? "keep-alive origin (chunked)" : "origin that closes");
    const std::string answer = keep_alive ? KeepAliveOrigin::Chunked(body, 4096).bytes
                                          : KeepAliveOrigin::WithLength(body).bytes;
    std::unique_ptr<KeepAliveOrigin> open_origin;
    std::unique_ptr<TestOrigin> closing_origin;
    int origin_port = 0;
    if (keep_alive) {
      open_origin = std::make_unique<KeepAliveOrigin>(
          [answer](const OriginRequest&) { return OriginAnswer{answer}; });
      origin_port = open_origin->port();
    } else {
      closing_origin = std::make_unique<TestOrigin>(TestOrigin::Fixed(answer));
      origin_port = closing_origin->port();
    }
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin_port) +
        "/sql-page HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) + "\r\n\r\n";

    const auto [miss, miss_closed] = AskAndWaitForClose(zelt.port(), request);
    ASSERT_TRUE(miss_closed) << "the proxy did not end the answer";
    ASSERT_TRUE(miss == answer);
    ASSERT_TRUE(WaitUntil([&] { return RowsWithBody(schema.admin(), answer) == 1; }, 10000))
        << "no row holds the page";
    closing_origin.reset();  // only the row can answer for it now

    const auto [hit, hit_closed] = AskAndWaitForClose(zelt.port(), request);
    EXPECT_TRUE(hit_closed) << "the proxy did not end the hit";
    EXPECT_TRUE(hit == answer) << hit.size() << " bytes of " << answer.size();
    if (open_origin) {
      EXPECT_EQ(open_origin->requests().size(), 1u) << "the hit went to the origin";
    }
  }
}

}  // namespace
}  // namespace zelt::test
