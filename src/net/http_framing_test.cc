/*
 * Tests for the HTTP/1.1 framing helpers, each a table of cases checked in a loop: where a header
 * block ends, how the upstream header block is rewritten, how a request's body is framed or
 * refused, and how the one-pass field scan matches HeaderValues. BodyFraming and AnswerFraming are
 * driven through ExpectTakenAtEveryCut, which feeds a message followed by bytes that are not part
 * of it, split at every point and also byte by byte. The count taken must then stop exactly at the
 * message's end. Further tests cover malformed chunks, bytes skipped unseen, answers for one
 * client only, and answers that run until the close.
 */
#include "net/http_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace zelt {
namespace {

using namespace std::string_literals;

// Each end is counted past the empty line. With CRLF, "GET / HTTP/1.1\r\n" is 16 bytes and "Host:
// a\r\n" 9 more, so the final "\r\n" ends at 27. A lone trailing "\r" is not yet an empty line, so
// it still gives npos.
TEST(HeaderBlockEndTest, FirstEmptyLineInAnyLineEnd) {
  const struct {
    std::string text;
    size_t end;
  } kCases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26},  // mixed, as some clients send
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string::npos},
      {"", std::string::npos},
  };
  for (const auto& c : kCases) EXPECT_EQ(HeaderBlockEnd(c.text), c.end) << c.text;
}

// Connection's value "Keep-Alive, X-Trace" names the fields to drop, so keep-alive and x-trace go
// whatever their case. The added close line takes the start line's line end: "\n" in the bare LF
// case. A folded continuation line (" 2") goes with its field.
TEST(WithConnectionCloseTest, HopByHopFieldsGiveWayToOneClose) {
  const struct {
    const char* why;
    std::string head, upstream;
  } kCases[] = {
      {"a browser's request",
       "GET /a HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"fields named by Connection go too, in any case",
       "GET / HTTP/1.1\r\nconnection: Keep-Alive, X-Trace\r\nkeep-alive: 300\r\nx-trace: 1\r\n"
       "Cookie: a=b\r\n\r\n",
       "GET / HTTP/1.1\r\nCookie: a=b\r\nConnection: close\r\n\r\n"},
      {"bare LF line ends", "GET / HTTP/1.0\nHost: h\nConnection: keep-alive\n\n",
       "GET / HTTP/1.0\nHost: h\nConnection: close\n\n"},
      {"a folded field goes whole", "GET / HTTP/1.1\r\nKeep-Alive: 1,\r\n 2\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"no fields", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"other fields byte for byte",
       "POST / HTTP/1.1\r\nX-A:  odd   spacing \r\nContent-Length: 3\r\n\r\n",
       "POST / HTTP/1.1\r\nX-A:  odd   spacing \r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(WithConnectionClose(c.head), c.upstream) << c.why;
}

// Each row's fields are placed between a Host line and the empty line of a POST. `kind` is checked
// only for usable rows. Two equal Content-Length fields are accepted; two different ones, a list,
// a sign, hex or an empty value all make the framing unusable.
TEST(RequestBodyFramingTest, FramingFromTheHeaderBlock) {
  using Kind = BodyFraming::Kind;
  const struct {
    std::string fields;
    bool usable;
    Kind kind;
  } kCases[] = {
      {"", true, Kind::kNone},
      {"Content-Length: 12\r\n", true, Kind::kLength},
      {"Content-Length: 0\r\n", true, Kind::kLength},
      {"content-length: 5\r\nContent-Length: 5\r\n", true, Kind::kLength},
      {"Transfer-Encoding: chunked\r\n", true, Kind::kChunked},
      {"Transfer-Encoding: gzip, Chunked\r\n", true, Kind::kChunked},
      // Where the proxy and the server could disagree on the body's end.
      {"Content-Length: 5\r\nContent-Length: 6\r\n", false, Kind::kNone},
      {"Content-Length: 5, 6\r\n", false, Kind::kNone},
      {"Content-Length: -5\r\n", false, Kind::kNone},
      {"Content-Length: 0x10\r\n", false, Kind::kNone},
      {"Content-Length:\r\n", false, Kind::kNone},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", false, Kind::kNone},
      {"Transfer-Encoding: gzip\r\n", false, Kind::kNone},
  };
  // An empty optional stands for a request the proxy will not forward.
  for (const auto& c : kCases) {
    const std::optional<BodyFraming> framing =
        RequestBodyFraming("POST /x HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n");
    ASSERT_EQ(framing.has_value(), c.usable) << c.fields;
    if (framing) {
      EXPECT_EQ(framing->kind(), c.kind) << c.fields;
    }
  }
}

// The one pass finds what one HeaderValues per name finds, whatever the
// case of the names, the order or the folding of the lines.
TEST(ScanRequestFieldsTest, AgreesWithHeaderValues) {
  // The last head holds names that only contain or extend the wanted ones (X-Host, Host-Name,
  // Ranges). None of them may match, so an exact name match is needed.
  const std::string kHeads[] = {
      "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nhost: a\r\nHOST:  b:81 \r\nrange: bytes=0-1\r\n\r\n",
      "POST / HTTP/1.1\nAuthorization: Basic x\nContent-Length: 3\n"
      "transfer-encoding: gzip,\n chunked\n\n",
      "GET / HTTP/1.0\r\nX-Host: no\r\nHost-Name: no\r\nRanges: no\r\n\r\n",
  };
  for (const std::string& head : kHeads) {
    const RequestFields fields = ScanRequestFields(head);
    EXPECT_EQ(fields.host, HeaderValues(head, "Host")) << head;
    EXPECT_EQ(fields.content_length, HeaderValues(head, "Content-Length")) << head;
    EXPECT_EQ(fields.transfer_encoding, HeaderValues(head, "Transfer-Encoding")) << head;
    EXPECT_EQ(fields.range, !HeaderValues(head, "Range").empty()) << head;
    EXPECT_EQ(fields.authorization, !HeaderValues(head, "Authorization").empty()) << head;
  }
  // Values are trimmed: "HOST:  b:81 " gives "b:81", and both Host fields are kept in order.
  EXPECT_EQ(ScanRequestFields(kHeads[1]).host, (std::vector<std::string_view>{"a", "b:81"}));
  EXPECT_TRUE(ScanRequestFields(kHeads[2]).authorization);
}

// Feeds `message` in two pieces cut at every point, and once byte by byte;
// each time the framing must take exactly `expected_taken` bytes.
template <typename Framing, typename Make>
void ExpectTakenAtEveryCut(Make make, const std::string& message, size_t expected_taken,
                           bool expected_done) {
  // `cut` runs up to message.size() inclusive, so both an empty first piece and an empty second
  // piece are tried.
  for (size_t cut = 0; cut <= message.size(); ++cut) {
    Framing framing = make();
    size_t taken = framing.Take(std::string_view(message).substr(0, cut));
    // When the first piece was not taken whole, the message ended inside it, and the rest must not
    // be offered again.
    if (taken == cut) taken += framing.Take(std::string_view(message).substr(cut));
    EXPECT_EQ(taken, expected_taken) << "cut at " << cut << " of\n" << message;
    EXPECT_EQ(framing.done(), expected_done) << "cut at " << cut;
  }
  Framing framing = make();
  size_t taken = 0;
  // The byte-by-byte run checks only the count, not done().
  for (const char c : message) taken += framing.Take(std::string_view(&c, 1));
  EXPECT_EQ(taken, expected_taken) << "byte by byte:\n" << message;
}

TEST(BodyFramingTest, ChunkedBodyEndsAfterItsLastChunkAndTrailers) {
  // Appended to every body; taking any of it would mean the chunked parser ran past the final "0"
  // chunk.
  const std::string after = "GET /next HTTP/1.1\r\n\r\n";  // a pipelined request
  const struct {
    const char* why;
    std::string body;
  } kCases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"extensions and upper-case hex", "A;name=v\r\n0123456789\r\n0;x\r\n\r\n"},
      {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n"},
      {"bare LF", "3\nabc\n0\n\n"},
      {"data holding CRLF and zeros", "6\r\n\r\n0\r\n\0\r\n0\r\n\r\n"s},
      {"empty body", "0\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ExpectTakenAtEveryCut<BodyFraming>([] { return BodyFraming::Chunked(false); }, c.body + after,
                                       c.body.size(), true);
  }
}

TEST(BodyFramingTest, MalformedChunksEndAStrictBodyAndOpenALenientOne) {
  // "3\r\n" plus "abc" plus "\r\n" is 8 bytes; "zz" is not a hex size, so framing breaks there.
  const std::string body = "3\r\nabc\r\nzz\r\nmore";
  BodyFraming strict = BodyFraming::Chunked(false);
  EXPECT_EQ(strict.Take(body), 8u);  // up to the bad size line, not beyond
  EXPECT_TRUE(strict.done());
  EXPECT_TRUE(strict.malformed());
  BodyFraming lenient = BodyFraming::Chunked(true);
  // Lenient framing takes all 16 bytes and then switches to running until the close, which is why
  // framed() turns false.
  EXPECT_EQ(lenient.Take(body), body.size());
  EXPECT_FALSE(lenient.done());
  EXPECT_EQ(lenient.Take("and more"), 8u);  // runs until the close now
  EXPECT_FALSE(lenient.framed());
  // Missing line end after the data; an endless size line.
  for (const std::string& bad : {"3\r\nabcX\r\n"s, "3" + std::string(5000, ';')}) {
    BodyFraming framing = BodyFraming::Chunked(false);
    framing.Take(bad);
    EXPECT_TRUE(framing.malformed()) << bad.substr(0, 20);
  }
  BodyFraming huge = BodyFraming::Chunked(false);
  // This size has 16 hex digits; it counts as malformed even though its value would fit in 64
  // bits.
  huge.Take("1000000000000000\r\n");  // 16 hex digits
  EXPECT_TRUE(huge.malformed());
}

TEST(BodyFramingTest, OpaqueBytesMayPassUnseen) {
  // What a relay that splices does: the data of a length or of a chunk
  // passes without being looked at, the rest goes through Take.
  const std::string body = "4\r\nabcd\r\n3\r\nxyz\r\n0\r\n\r\n";
  BodyFraming framing = BodyFraming::Chunked(true);
  size_t at = 0;
  // The loop skips whatever OpaqueBytes reports and otherwise feeds one byte to Take. The chunk
  // data "abcd" and "xyz" is therefore skipped, while size lines and line ends are parsed.
  while (!framing.done() && at < body.size()) {
    const uint64_t opaque = framing.OpaqueBytes();
    if (opaque > 0) {
      framing.SkipOpaque(opaque);
      at += opaque;
    } else {
      at += framing.Take(std::string_view(body).substr(at, 1));
    }
  }
  EXPECT_EQ(at, body.size());
  EXPECT_TRUE(framing.done());

  BodyFraming length = BodyFraming::Length(10);
  EXPECT_EQ(length.OpaqueBytes(), 10u);
  length.SkipOpaque(4);
  // After skipping 4 of 10, only 6 remain, so Take stops at 6 of the 10 bytes offered.
  EXPECT_EQ(length.Take("0123456789"), 6u);
  EXPECT_TRUE(length.done());
  // A zero length or no body is done from the start, before any Take.
  EXPECT_TRUE(BodyFraming::Length(0).done());
  EXPECT_TRUE(BodyFraming::None().done());
}

TEST(AnswerFramingTest, AnswersEndWhereTheirFramingSays) {
  // This looks like a following answer, so an answer framing that overran its end would swallow
  // it.
  const std::string garbage = "HTTP/1.1 200 OK\r\n\r\nnot part of the answer";
  const struct {
    const char* why;
    bool head_request;
    std::string answer;
    int status;
  } kCases[] = {
      {"length", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"empty length", false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
      {"chunked", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200},
      {"chunked wins over a length", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200},
      {"HEAD: no body whatever the length", true, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
       200},
      {"204", false, "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", 204},
      {"304", false, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 304},
      {"interim answers first", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201},
      {"bare LF", false, "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ExpectTakenAtEveryCut<AnswerFraming>([&] { return AnswerFraming(c.head_request); },
                                         c.answer + garbage, c.answer.size(), true);
    // The status is read after the answer arrives whole, and it is the final one (201 after 100
    // and 103).
    AnswerFraming framing(c.head_request);
    framing.Take(c.answer);
    EXPECT_EQ(framing.status(), c.status);
  }
}

// Read from the final header block, whether it came whole or in pieces.
TEST(AnswerFramingTest, TellsAnswersForOneClientOnly) {
  const struct {
    std::string fields;
    bool private_answer;
  } kCases[] = {
      {"Cache-Control: max-age=3600\r\n", false},
      {"Set-Cookie: id=1\r\n", true},
      {"set-cookie: id=1\r\n", true},
      {"Cache-Control: max-age=0, No-Store\r\n", true},
      {"Cache-Control: private=\"Set-Cookie\"\r\n", true},
      {"Cache-Control: public\r\nCache-Control: private\r\n", true},
      {"Cache-Control: max-age=0,\r\n  no-store\r\n", true},  // folded
      {"Cache-Control: no-storage, privately\r\n", false},
      {"X-Cache-Control: private\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fields);
    const std::string answer = "HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: 2\r\n\r\nok";
    // `cut` stays below the size, so the second Take always gets at least one byte. Both the
    // whole-block path and the buffered-pieces path must give the same answer.
    for (size_t cut = 0; cut < answer.size(); ++cut) {
      // Directives are matched as whole list tokens without regard to case: "No-Store" and
      // private="Set-Cookie" count, while "no-storage" and "privately" do not. A second
      // Cache-Control field and a folded line are read too.
      AnswerFraming framing(false);
      size_t at = framing.Take(std::string_view(answer).substr(0, cut));
      at += framing.Take(std::string_view(answer).substr(at));
      EXPECT_EQ(at, answer.size());
      ASSERT_TRUE(framing.done());
      EXPECT_EQ(framing.private_answer(), c.private_answer) << "cut at " << cut;
    }
  }
  // Only the final answer's block counts, not an interim one before it.
  AnswerFraming framing(false);
  // The interim 103 carries Set-Cookie, but only the final 200's block decides.
  framing.Take(
      "HTTP/1.1 103 Early Hints\r\nSet-Cookie: a=1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(framing.done());
  EXPECT_FALSE(framing.private_answer());
}

TEST(AnswerFramingTest, UnframedAnswersRunUntilTheClose) {
  const struct {
    const char* why;
    std::string answer;
  } kCases[] = {
      {"no length, no chunks", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello"},
      {"no status line", "hello, world\n\nmore"},
      {"echoed request", "GET / HTTP/1.0\r\n\r\n"},
      {"unreadable status", "HTTP/1.1 2x0 OK\r\nContent-Length: 1\r\n\r\nab"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nabc"},
      {"another coding last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nx"},
      {"switching protocols", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nanything"},
      {"endless header block",
       "HTTP/1.1 200 OK\r\n" + std::string(AnswerFraming::kMaxHeadBytes, 'h')},
  };
  // Every case must take everything offered, including the later "tail", and never be done. The
  // echoed request and "2x0" lack a readable status line. "1, 2" is a bad length, and "chunked,
  // gzip" does not end in chunked. 101 hands the connection over, and the block past kMaxHeadBytes
  // never ends.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    AnswerFraming framing(false);
    EXPECT_EQ(framing.Take(c.answer), c.answer.size());
    EXPECT_EQ(framing.Take("tail"), 4u);
    EXPECT_FALSE(framing.done());
    EXPECT_FALSE(framing.body().framed());
  }
}

}  // namespace
}  // namespace zelt
