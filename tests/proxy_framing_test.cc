// Where a request and an answer end, through the real program: the whole
// request goes upstream (header block in any number of reads, a body by
// Content-Length or chunks) and nothing after it; the hop-by-hop headers
// become one "Connection: close"; the answer ends where its framing says,
// so against an origin that keeps its connection open the proxy closes
// both sides at once instead of waiting for the origin to hang up.
//
// Every proxy here waits 120 s for a silent origin (BaseSocketIdle) and
// the keep-alive origin holds a connection for 60 s: a proxy that waited
// for either would hang, and the bounded reads below fail instead. No
// test measures a speed.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/keepalive_origin.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

using namespace std::string_literals;

constexpr char kPatient[] = "[General]\nBaseSocketIdle=120000\n";
constexpr char kParseFailure[] = "Полученный запрос не поддается анализу.";
// How long a client waits for the proxy's close before the test fails. Far
// below both idles above, far above any honest answer on loopback.
constexpr int kCloseDeadlineMs = 15000;

std::string MasterSection(int port) {
  return "[General]\nBaseSocketIdle=120000\nProxyMode=2\nMasterProxyServer=127.0.0.1\n"
         "MasterProxyPort=" +
         std::to_string(port) + "\n";
}

// Every byte value, in a pattern that does not line up with any chunk or
// piece size used here.
std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 9973) & 0xFF);
  return bytes;
}

// Empty when equal; otherwise where they part, without printing megabytes.
std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  const auto split = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(split.first - got.begin());
}

struct Reply {
  std::string bytes;
  bool closed = false;  // the proxy ended the connection within the deadline
};

// Reads until the proxy closes (or resets) the connection, or the deadline.
Reply ReadReply(int fd, int deadline_ms = kCloseDeadlineMs) {
  Reply reply;
  const long long deadline = NowMs() + deadline_ms;
  char buffer[65536];
  for (;;) {
    const long long left = deadline - NowMs();
    if (left <= 0) return reply;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return reply;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reply.closed = true;
      return reply;
    }
    reply.bytes.append(buffer, static_cast<size_t>(n));
  }
}

// Sends all of `data` unless the peer stops taking it for `timeout_ms`: a
// proxy that no longer reads must fail the test, not block it forever.
bool SendBounded(int fd, std::string_view data, int timeout_ms = kCloseDeadlineMs) {
  while (!data.empty()) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connects to the proxy, sends `pieces` with `pause_ms` between them, and
// reads the reply. A piece the proxy no longer takes is not an error here:
// what came back says what happened.
Reply Converse(int proxy_port, const std::vector<std::string>& pieces, int pause_ms = 0,
               int deadline_ms = kCloseDeadlineMs) {
  const int fd = ConnectFrom(proxy_port);
  if (fd < 0) return {};
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    SendBounded(fd, pieces[i]);
  }
  Reply reply = ReadReply(fd, deadline_ms);
  ::close(fd);
  return reply;
}

std::string Url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A request as a browser sends it to its proxy.
std::string BrowserRequest(const std::string& method, int port, const std::string& path,
                           const std::string& headers = "") {
  return method + " " + Url(port, path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nProxy-Connection: keep-alive\r\n" + headers + "\r\n";
}

// The request line of a header block.
std::string RequestLine(const std::string& head) {
  const std::vector<std::string> lines = HeaderLines(head);
  return lines.empty() ? "" : lines.front();
}

// Chunked framing of `body` in chunks of the sizes given, in turn.
std::string ChunkedBody(const std::string& body, const std::vector<size_t>& sizes) {
  std::string framed;
  size_t turn = 0;
  for (size_t at = 0; at < body.size(); ++turn) {
    const size_t n = std::min(sizes[turn % sizes.size()], body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zX", n);
    framed += std::string(size) + "\r\n" + body.substr(at, n) + "\r\n";
    at += n;
  }
  return framed + "0\r\nX-Trailer: end\r\n\r\n";
}

// `text` cut into pieces of `size` bytes.
std::vector<std::string> Pieces(const std::string& text, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

TEST(ProxyFramingTest, AnswerEndsWhereItsFramingSaysWhileTheOriginStaysOpen) {
  const std::string body = PatternBytes(5000);
  struct Case {
    const char* name;
    const char* method;
    OriginAnswer answer;
  };
  const Case kCases[] = {
      {"Content-Length", "GET", KeepAliveOrigin::WithLength(body, "Content-Type: a/b\r\n")},
      {"chunked, trailer", "GET", KeepAliveOrigin::Chunked(body, 1000, "", "X-Sum: 5000\r\n")},
      {"chunked, empty", "GET", KeepAliveOrigin::Chunked("", 1)},
      {"zero length", "GET", KeepAliveOrigin::WithLength("")},
      // The length describes the page that a GET would get: no body follows.
      {"HEAD", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"}},
      {"204", "GET", {"HTTP/1.1 204 No Content\r\nX-Why: none\r\n\r\n"}},
      {"304", "GET", {"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 5000\r\n\r\n"}},
      // The interim answer does not end it; the one after it does.
      {"100 then 200",
       "GET",
       {"HTTP/1.1 100 Continue\r\n\r\n" + KeepAliveOrigin::WithLength(body).bytes}},
      // Trickled: every size line, the end of the header block and the end
      // of the trailers are cut across reads.
      {"chunked, trickled",
       "GET",
       {KeepAliveOrigin::Chunked(body.substr(0, 700), 100, "", "X-Sum: 700\r\n").bytes, false, 5,
        2}},
      {"Content-Length, trickled",
       "GET",
       {KeepAliveOrigin::WithLength(body.substr(0, 700)).bytes, false, 5, 2}},
      // No framing at all: only the origin's close ends it, as before.
      {"unframed, origin closes", "GET", {"HTTP/1.0 200 OK\r\n\r\n" + body, true}},
  };
  ProxyUnderTest proxy(kPatient);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  // One origin per case, all at once: on a proxy that waits, the whole table
  // costs one deadline rather than one each.
  std::vector<std::unique_ptr<KeepAliveOrigin>> origins;
  for (const Case& c : kCases) {
    const OriginAnswer answer = c.answer;
    origins.push_back(
        std::make_unique<KeepAliveOrigin>([answer](const OriginRequest&) { return answer; }));
  }
  std::vector<Reply> replies(std::size(kCases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    clients.emplace_back([&, i] {
      replies[i] = Converse(proxy.port(), {BrowserRequest(kCases[i].method, origins[i]->port(),
                                                          "/case" + std::to_string(i))});
    });
  }
  for (std::thread& t : clients) t.join();

  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const KeepAliveOrigin& origin = *origins[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Difference(replies[i].bytes, c.answer.bytes), "");
    EXPECT_EQ(origin.requests().size(), 1u);
    if (!replies[i].closed) {
      ADD_FAILURE() << "the proxy did not end the answer";
      continue;
    }
    // The proxy let go of the origin too: it closed, not the origin.
    EXPECT_TRUE(WaitUntil([&] { return origin.open_connections() == 0; }, kCloseDeadlineMs));
    EXPECT_EQ(origin.closed_by_peer() + origin.closed_by_origin(), 1);
    if (!c.answer.close_after) {
      EXPECT_EQ(origin.closed_by_origin(), 0);
    }
  }
}

TEST(ProxyFramingTest, AnswerFromAKeepAliveOriginIsStoredAndServedWholeAsAHit) {
  const std::string body = PatternBytes(20000);
  struct Case {
    const char* name;
    OriginAnswer answer;
  };
  const Case kCases[] = {
      {"Content-Length", KeepAliveOrigin::WithLength(body)},
      {"chunked", KeepAliveOrigin::Chunked(body, 3000, "", "X-Sum: 20000\r\n")},
  };
  ProxyUnderTest proxy(kPatient + "ClearTimer=0\n"s, "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const OriginAnswer answer = c.answer;
    KeepAliveOrigin origin([answer](const OriginRequest&) { return answer; });
    const size_t stored_before = NamesIn(save_dir).size();
    const std::string request = BrowserRequest("GET", origin.port(), "/stored");

    const Reply miss = Converse(proxy.port(), {request});
    ASSERT_TRUE(miss.closed) << "the proxy did not end the answer";
    ASSERT_EQ(Difference(miss.bytes, answer.bytes), "");
    ASSERT_TRUE(WaitUntil([&] { return NamesIn(save_dir).size() == stored_before + 1; }, 10000))
        << "the page was not stored";

    const Reply hit = Converse(proxy.port(), {request});
    EXPECT_TRUE(hit.closed) << "the proxy did not end the hit";
    EXPECT_EQ(Difference(hit.bytes, answer.bytes), "");
    EXPECT_EQ(origin.requests().size(), 1u) << "the hit went to the origin";
    EXPECT_EQ(origin.closed_by_origin(), 0);
  }
}

TEST(ProxyFramingTest, CacheHitEndsAsSoonAsThePageIsWritten) {
  // Stored from an origin that closes, so only the hit is on trial here.
  const std::string answer = KeepAliveOrigin::WithLength(PatternBytes(30000)).bytes;
  auto origin = std::make_unique<TestOrigin>(TestOrigin::Fixed(answer));
  const int origin_port = origin->port();
  ProxyUnderTest proxy(kPatient + "ClearTimer=0\n"s, "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  const std::string request = BrowserRequest("GET", origin_port, "/hit");
  ASSERT_EQ(Difference(Converse(proxy.port(), {request}).bytes, answer), "");
  ASSERT_TRUE(WaitUntil([&] { return NamesIn(save_dir).size() == 1; }, 10000));
  origin.reset();  // from here on only the cache can answer

  const Reply hit = Converse(proxy.port(), {request});
  EXPECT_TRUE(hit.closed) << "the proxy did not end the hit";
  EXPECT_EQ(Difference(hit.bytes, answer), "");
}

TEST(ProxyFramingTest, HeaderBlockInPiecesReachesTheOriginWhole) {
  KeepAliveOrigin origin([](const OriginRequest&) { return KeepAliveOrigin::WithLength("ok"); });
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  const std::string url = Url(origin.port(), "/pieces?a=1");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case kCases[] = {
      {"CRLF, cut inside the request line and the final CRLF",
       {"GET " + url.substr(0, 20),
        url.substr(20) + " HTTP/1.1\r\nHost: " + host + "\r\nX-One: 1\r\nX-Two: 2\r\n\r", "\n"}},
      {"CRLF, cut inside a header",
       {"GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nX-O", "ne: 1\r\nX-Two: 2\r\n", "\r\n"}},
      {"bare LF", {"GET " + url + " HTTP/1.1\nHost: " + host + "\n", "X-One: 1\n", "X-Two: 2\n\n"}},
  };
  ProxyUnderTest proxy(kPatient);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = origin.requests().size();
    const Reply reply = Converse(proxy.port(), c.pieces, 300);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, KeepAliveOrigin::WithLength("ok").bytes);
    const std::vector<OriginRequest> got = origin.requests();
    ASSERT_EQ(got.size(), before + 1);
    const std::string& head = got.back().head;
    EXPECT_EQ(RequestLine(head), "GET /pieces?a=1 HTTP/1.1") << head;
    EXPECT_EQ(HeaderValues(head, "Host"), std::vector<std::string>{host}) << head;
    EXPECT_EQ(HeaderValues(head, "X-One"), std::vector<std::string>{"1"}) << head;
    EXPECT_EQ(HeaderValues(head, "X-Two"), std::vector<std::string>{"2"}) << head;
  }
}

TEST(ProxyFramingTest, ClientThatStopsInsideTheHeaderBlockGetsNothing) {
  KeepAliveOrigin origin([](const OriginRequest&) { return KeepAliveOrigin::WithLength("ok"); });
  const std::string half = "GET " + Url(origin.port(), "/half") + " HTTP/1.1\r\nHost: 127.0";
  ProxyUnderTest proxy(kPatient);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  for (const bool half_close : {true, false}) {
    SCOPED_TRACE(half_close ? "client half-closes" : "client falls silent");
    const int fd = ConnectFrom(proxy.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, half);
    if (half_close) ::shutdown(fd, SHUT_WR);
    // The proxy gives a silent client 20 s for its header block; one that
    // has closed its side gets its close at once.
    const Reply reply = ReadReply(fd, half_close ? kCloseDeadlineMs : 45000);
    ::close(fd);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_EQ(origin.connections(), 0) << "a partial request was forwarded";
  }
}

TEST(ProxyFramingTest, HeaderBlockMustEndWithinTenThousandBytes) {
  KeepAliveOrigin origin([](const OriginRequest&) { return KeepAliveOrigin::WithLength("ok"); });
  const std::string start =
      "GET " + Url(origin.port(), "/long") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A header block of exactly `size` bytes, the filler header making up the
  // difference.
  const auto block = [&](size_t size) {
    const std::string frame = start + "X-Fill: \r\n\r\n";
    return start + "X-Fill: " + std::string(size - frame.size(), 'f') + "\r\n\r\n";
  };
  ProxyUnderTest proxy(kPatient);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();

  // The largest block that is taken, in five reads.
  const std::string fits = block(10000);
  ASSERT_EQ(fits.size(), 10000u);
  const Reply taken = Converse(proxy.port(), Pieces(fits, 2500), 200);
  EXPECT_TRUE(taken.closed);
  EXPECT_EQ(taken.bytes, KeepAliveOrigin::WithLength("ok").bytes);
  const std::vector<OriginRequest> got = origin.requests();
  EXPECT_EQ(got.size(), 1u);
  if (!got.empty()) {
    EXPECT_EQ(HeaderValues(got[0].head, "X-Fill"),
              std::vector<std::string>{std::string(10000 - start.size() - 12, 'f')});
  }
  const int connections_before = origin.connections();

  // One byte more and it ends too late: refused, nothing goes upstream.
  const std::string too_long = block(10001);
  ASSERT_EQ(too_long.size(), 10001u);
  const Reply refused = Converse(proxy.port(), Pieces(too_long, 2500), 200);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, ExpectedErrorReply(kParseFailure));
  EXPECT_EQ(origin.connections(), connections_before);
}

TEST(ProxyFramingTest, RequestBodyReachesTheOriginByteForByte) {
  // The head is sent first, then the body in pieces; with "Expect:
  // 100-continue" the body waits for the interim answer, as a client that
  // sends that header does.
  struct BodyCase {
    const char* name;
    std::string head_fields;  // framing headers of the request
    std::string framed_body;
    bool expect_continue;
  };
  const std::string body = PatternBytes(1 << 20);
  KeepAliveOrigin origin([](const OriginRequest& request) {
    return KeepAliveOrigin::WithLength("received " + std::to_string(request.content.size()));
  });
  const std::string chunked = ChunkedBody(body, {1000, 65536, 7, 300000});
  const BodyCase kCases[] = {
      {"Content-Length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body, false},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked, false},
      {"Content-Length, 100-continue",
       "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n", body,
       true},
      {"chunked, 100-continue", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n", chunked,
       true},
  };
  ProxyUnderTest proxy(kPatient);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_answer =
      KeepAliveOrigin::WithLength("received " + std::to_string(body.size())).bytes;
  for (const BodyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = origin.requests().size();
    const int fd = ConnectFrom(proxy.port());
    ASSERT_GE(fd, 0);
    SendBounded(fd, BrowserRequest("POST", origin.port(), "/upload",
                                   "Content-Type: application/octet-stream\r\n" + c.head_fields));
    std::string early;
    if (c.expect_continue) {
      // Read only as far as the interim answer: the final one needs the body.
      const long long deadline = NowMs() + kCloseDeadlineMs;
      char byte;
      while (early.size() < interim.size() && NowMs() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 200) <= 0) continue;
        if (::recv(fd, &byte, 1, 0) != 1) break;
        early.push_back(byte);
      }
      EXPECT_EQ(early, interim) << "the interim answer did not come through";
    }
    bool body_taken = true;
    for (const std::string& piece : Pieces(c.framed_body, 65536 + 11)) {
      if (!SendBounded(fd, piece)) {
        body_taken = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(body_taken) << "the proxy stopped reading the body";
    const Reply reply = ReadReply(fd);
    ::close(fd);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(early + reply.bytes, (c.expect_continue ? interim : "") + final_answer);

    const std::vector<OriginRequest> got = origin.requests();
    ASSERT_EQ(got.size(), before + 1) << "the origin did not get the request";
    EXPECT_TRUE(got.back().complete);
    EXPECT_EQ(Difference(got.back().body, c.framed_body), "");
    EXPECT_EQ(Difference(got.back().content, body), "");
  }
}

TEST(ProxyFramingTest, CurlPostsThroughTheProxyWithExpectContinue) {
  KeepAliveOrigin origin([](const OriginRequest& request) {
    return KeepAliveOrigin::WithLength("received " + std::to_string(request.content.size()));
  });
  ProxyUnderTest proxy(kPatient);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string body = PatternBytes(300000);
  const std::string body_path = proxy.process().config_dir() + "/body.bin";
  std::ofstream(body_path, std::ios::binary) << body;
  const struct {
    const char* name;
    const char* header;
  } kCases[] = {{"Content-Length", ""}, {"chunked", "-H 'Transfer-Encoding: chunked' "}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = origin.requests().size();
    // curl sends no body until the interim answer comes (60 s): a proxy
    // that did not pass it on, or the body, runs into --max-time.
    const std::string command = "curl -sS --max-time 30 --expect100-timeout 60 -x " +
                                Url(proxy.port(), "") + " -H 'Expect: 100-continue' " + c.header +
                                "--data-binary @" + body_path + " -w ' %{http_code}' " +
                                Url(origin.port(), "/curl");
    int status = -1;
    EXPECT_EQ(RunCommand(command, &status), "received 300000 200");
    EXPECT_EQ(status, 0);
    const std::vector<OriginRequest> got = origin.requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(HeaderValues(got.back().head, "Expect"), std::vector<std::string>{"100-continue"});
    EXPECT_EQ(Difference(got.back().content, body), "");
  }
}

TEST(ProxyFramingTest, NothingAfterTheRequestIsForwarded) {
  const std::string body = PatternBytes(70000);
  for (const bool master : {false, true}) {
    // In master mode the "upstream" is the master proxy; the origin named in
    // the URL must see nothing at all.
    const auto answer = [](const OriginRequest& request) {
      return KeepAliveOrigin::WithLength("answer to " + RequestLine(request.head));
    };
    KeepAliveOrigin upstream(answer);
    KeepAliveOrigin origin(answer);
    KeepAliveOrigin& first_hop = master ? upstream : origin;
    ProxyUnderTest proxy(master ? MasterSection(upstream.port()) : kPatient);
    ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
    const std::string second = BrowserRequest("GET", origin.port(), "/second");
    const struct {
      const char* name;
      std::string request;
      std::string body;
    } kCases[] = {
        {"behind a GET", BrowserRequest("GET", origin.port(), "/first"), ""},
        {"behind a POST's body",
         BrowserRequest("POST", origin.port(), "/first",
                        "Content-Length: " + std::to_string(body.size()) + "\r\n"),
         body},
        {"behind a chunked POST",
         BrowserRequest("POST", origin.port(), "/first", "Transfer-Encoding: chunked\r\n"),
         ChunkedBody(body, {40000})},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(master ? "master mode, " : "direct mode, ") + c.name);
      const size_t requests_before = first_hop.requests().size();
      const size_t bytes_before = first_hop.bytes_received();
      // All in one write: the proxy's first read takes the second request too.
      const Reply reply = Converse(proxy.port(), {c.request + c.body + second});
      if (!reply.closed) {
        ADD_FAILURE() << "the proxy did not end the answer";
        continue;
      }
      // Once the proxy has let go, all that the first hop got is on record:
      // the first request and not one byte more.
      EXPECT_TRUE(WaitUntil([&] { return first_hop.open_connections() == 0; }, kCloseDeadlineMs));
      const std::vector<OriginRequest> got = first_hop.requests();
      ASSERT_EQ(got.size(), requests_before + 1);
      const std::string first_line = RequestLine(got.back().head);
      EXPECT_NE(first_line.find("/first HTTP/1.1"), std::string::npos) << first_line;
      EXPECT_EQ(reply.bytes, KeepAliveOrigin::WithLength("answer to " + first_line).bytes);
      EXPECT_EQ(Difference(got.back().body, c.body), "");
      EXPECT_EQ(first_hop.bytes_received() - bytes_before,
                got.back().head.size() + got.back().body.size());
    }
    if (master) {
      EXPECT_EQ(origin.connections(), 0);
    }
  }
}

TEST(ProxyFramingTest, HopByHopHeadersBecomeOneConnectionClose) {
  const struct {
    const char* name;
    std::string headers;
  } kRequests[] = {
      {"all of them",
       "Connection: keep-alive, X-Private\r\nProxy-Connection: keep-alive\r\n"
       "Keep-Alive: timeout=5\r\nX-Private: secret\r\nX-Kept: yes\r\nUser-Agent: t\r\n"},
      {"other spellings",
       "proxy-connection: Keep-Alive\r\nX-Kept: yes\r\nconnection: Keep-Alive, x-private\r\n"
       "x-private: secret\r\nkeep-alive: 300\r\nUser-Agent: t\r\n"},
      {"none", "X-Kept: yes\r\nUser-Agent: t\r\n"},
  };
  for (const bool master : {false, true}) {
    KeepAliveOrigin upstream(
        [](const OriginRequest&) { return KeepAliveOrigin::WithLength("ok"); });
    ProxyUnderTest proxy(master ? MasterSection(upstream.port()) : kPatient);
    ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
    const std::string host = "127.0.0.1:" + std::to_string(upstream.port());
    for (const auto& r : kRequests) {
      SCOPED_TRACE(std::string(master ? "master mode, " : "direct mode, ") + r.name);
      const std::string request = "GET " + Url(upstream.port(), "/hop") +
                                  " HTTP/1.1\r\nHost: " + host + "\r\n" + r.headers + "\r\n";
      const Reply reply = Converse(proxy.port(), {request});
      EXPECT_TRUE(reply.closed);
      EXPECT_EQ(reply.bytes, KeepAliveOrigin::WithLength("ok").bytes);
      ASSERT_FALSE(upstream.requests().empty());
      const std::string head = upstream.requests().back().head;
      EXPECT_EQ(HeaderValues(head, "Connection"), std::vector<std::string>{"close"}) << head;
      // What is left, in the order the client sent it.
      std::vector<std::string> kept;
      for (const std::string& line : HeaderLines(head)) {
        // (The request line goes first, so a block of it and this line asks
        // about this line alone.)
        if (HeaderValues("GET / HTTP/1.1\n" + line + "\n", "Connection").empty()) {
          kept.push_back(line);
        }
      }
      const std::vector<std::string> expected = {
          master ? "GET " + Url(upstream.port(), "/hop") + " HTTP/1.1" : "GET /hop HTTP/1.1",
          "Host: " + host, "X-Kept: yes", "User-Agent: t"};
      EXPECT_EQ(kept, expected) << head;
    }
  }
}

}  // namespace
}  // namespace zelt::test
