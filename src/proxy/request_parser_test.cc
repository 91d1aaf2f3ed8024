/*
 * Checks the request parser against hand-worked cases: a table of raw requests with the fields
 * ParseRequest must give, the ports that make it fail, every truncation of one full request, and
 * the host and text-position helpers. The fixture builds the CRC table before each TEST_F, so the
 * PageCrc computed inside ParseRequest and the StringCrc computed in the checks come from the same
 * table. The key column is written out by hand as upper-cased UrlText and only reaches the
 * comparison through StringCrc. The plain TEST cases need no table.
 */
#include "proxy/request_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "cache/page_key.h"

namespace zelt {
namespace {

using namespace std::string_literals;

class RequestParserTest : public ::testing::Test {
 protected:
  // Runs before every TEST_F here; without it PageCrc and StringCrc of the key text would not come
  // from one table.
  void SetUp() override { BuildCrcTable(0xEDB88320); }
};

// One row of expected fields; empty strings stand for fields the request leaves empty.
struct Expected {
  std::string url_text;
  std::string key_text;  // upper-cased UrlText, worked out by hand
  std::string host_address, host_name, path;
  int32_t port;
  std::string direct;
};

TEST_F(RequestParserTest, RawRequestsToFields) {
  const std::string headers = "Host: somehost\r\nAccept: */*\r\n\r\n";
  // The odd cases show the clipping rules at work. With no "//", TextPos gives 0, so the URL
  // starts at byte 0 + 2, and "GET /index.html" yields "ET /index.html". With no " HTTP/", the URL
  // is empty. With no "/" in the URL, the path is the whole URL and the host is empty.
  const struct {
    const char* why;
    std::string request;
    Expected fields;
  } kCases[] = {
      {"proxy request with port and query",
       "GET http://somehost:8080/a/b.html?x=1 HTTP/1.0\r\n" + headers,
       {"somehost:8080/a/b.html?x=1", "SOMEHOST:8080/A/B.HTML?X=1", "", "somehost", "/a/b.html?x=1",
        8080, "GET /a/b.html?x=1 HTTP/1.0\r\n" + headers}},
      {"no port: 80; case kept outside the key",
       "POST http://Mixed.Example.COM/Path/Q?A=b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       {"Mixed.Example.COM/Path/Q?A=b", "MIXED.EXAMPLE.COM/PATH/Q?A=B", "", "Mixed.Example.COM",
        "/Path/Q?A=b", 80, "POST /Path/Q?A=b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}},
      {"dotted address with port",
       "GET http://10.1.1.1:8080/ HTTP/1.0\r\n\r\n",
       {"10.1.1.1:8080/", "10.1.1.1:8080/", "10.1.1.1", "", "/", 8080, "GET / HTTP/1.0\r\n\r\n"}},
      {"digits and dots, then a name",
       "GET http://10.1.1.1.example/ HTTP/1.0\r\n\r\n",
       {"10.1.1.1.example/", "10.1.1.1.EXAMPLE/", "", "10.1.1.1.example", "/", 80,
        "GET / HTTP/1.0\r\n\r\n"}},
      {"no path: the host becomes the path",
       "GET http://host HTTP/1.0\r\n\r\n",
       {"host", "HOST", "", "", "host", 80, "GET host HTTP/1.0\r\n\r\n"}},
      {"origin form: no \"//\", the URL starts at the second byte",
       "GET /index.html HTTP/1.0\r\n\r\n",
       {"ET /index.html", "ET /INDEX.HTML", "", "ET ", "/index.html", 80,
        "GET /index.html HTTP/1.0\r\n\r\n"}},
      {"CONNECT: no \"/\", so no host",
       "CONNECT host:443 HTTP/1.0\r\n\r\n",
       {"ONNECT host:443", "ONNECT HOST:443", "", "", "ONNECT host:443", 80,
        "CONNECT ONNECT host:443 HTTP/1.0\r\n\r\n"}},
      {"first \"//\" after the first \" HTTP/\": empty URL",
       "GET /x HTTP/1.0\r\nReferer: http://other/page\r\n\r\n",
       {"", "", "", "", "", 80, "GET  HTTP/1.0\r\nReferer: http://other/page\r\n\r\n"}},
      {"no \" HTTP/\": method, blank, then the whole request again",
       "GET http://host/x\r\n\r\n",
       {"", "", "", "", "", 80, "GET GET http://host/x\r\n\r\n"}},
      {"no blank before \" HTTP/\": the first blank is the one of \" HTTP/\"",
       "x//h/p HTTP/1.0\r\n\r\n",
       {"h/p", "H/P", "", "h", "/p", 80, "x//h/p /p HTTP/1.0\r\n\r\n"}},
      {"no blank at all", "GET//h/p", {"", "", "", "", "", 80, "GET//h/p"}},
      {"hexadecimal port",
       "GET http://h:0x1F90/ HTTP/1.0\r\n\r\n",
       {"h:0x1F90/", "H:0X1F90/", "", "h", "/", 8080, "GET / HTTP/1.0\r\n\r\n"}},
      {"signed port with leading blanks, no range check",
       "GET http://h:  -1/ HTTP/1.0\r\n\r\n",
       {"h:  -1/", "H:  -1/", "", "h", "/", -1, "GET / HTTP/1.0\r\n\r\n"}},
      {"port without host",
       "GET http://:8080/p HTTP/1.0\r\n\r\n",
       {":8080/p", ":8080/P", "", "", "/p", 8080, "GET /p HTTP/1.0\r\n\r\n"}},
      {"Cyrillic in the path is upper-cased in the key only",
       "GET http://h/\xE0\xE1\xB8 HTTP/1.0\r\n\r\n",
       {"h/\xE0\xE1\xB8", "H/\xC0\xC1\xA8", "", "h", "/\xE0\xE1\xB8", 80,
        "GET /\xE0\xE1\xB8 HTTP/1.0\r\n\r\n"}},
      {"NUL bytes stay everywhere",
       "GET http://h/a\0b HTTP/1.0\r\nX: \0\r\n\r\n"s,
       {"h/a\0b"s, "H/A\0B"s, "", "h", "/a\0b"s, 80, "GET /a\0b HTTP/1.0\r\nX: \0\r\n\r\n"s}},
  };
  for (const auto& c : kCases) {
    // Labels any failure inside the loop with the case's reason, since all cases share the same
    // checks.
    SCOPED_TRACE(c.why);
    const std::optional<ParsedRequest> parsed = ParseRequest(c.request);
    // ASSERT rather than EXPECT, so a failed parse ends the test before the optional is
    // dereferenced.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->UrlText, c.fields.url_text);
    // Compared as int32_t, the type of PageCrc; the expected value is StringCrc of the
    // hand-written upper-cased key.
    EXPECT_EQ(parsed->PageCrc, static_cast<int32_t>(StringCrc(c.fields.key_text)));
    EXPECT_EQ(parsed->HostAddress, c.fields.host_address);
    EXPECT_EQ(parsed->HostName, c.fields.host_name);
    EXPECT_EQ(parsed->Path, c.fields.path);
    EXPECT_EQ(parsed->UrlPort, c.fields.port);
    EXPECT_EQ(parsed->DirectRequest, c.fields.direct);
  }
}

// Empty port text, trailing letters, values past the int32 range, blank-only text and a second ":"
// in the host part all fail. Hexadecimal, signed and blank-led ports parse, as the table above
// shows.
TEST_F(RequestParserTest, PortThatIsNotAnIntegerFails) {
  for (const char* url :
       {"http://host:/", "http://host:80a/", "http://host:99999999999/", "http://host:2147483648/",
        "http://host: /", "http://:/", "http://a:b:80/"}) {
    EXPECT_FALSE(ParseRequest(std::string("GET ") + url + " HTTP/1.0\r\n\r\n").has_value()) << url;
  }
  // The lowest int32 still parses, so the limit is the int32 range and not the TCP range;
  // PortUsable is the separate check for 1 to 65535.
  EXPECT_TRUE(ParseRequest("GET http://host:-2147483648/ HTTP/1.0\r\n\r\n").has_value());
}

// Every cut of a request parses without reading outside it, and the fields
// keep their relations: the host is in the URL, DirectRequest ends with the
// request's tail from " HTTP/" on.
TEST_F(RequestParserTest, EveryTruncationParses) {
  const std::string full =
      "GET http://user.example:8080/dir/page.html?q=1 HTTP/1.1\r\nHost: user.example\r\n\r\n";
  // Cut 0 is the empty request, and the last cut is the whole text.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    const std::string request = full.substr(0, cut);
    // Until " HTTP/" has arrived the URL is empty, so no cut fails.
    const std::optional<ParsedRequest> parsed = ParseRequest(request);
    ASSERT_TRUE(parsed.has_value()) << cut;
    // At most one of the two host fields is set, whichever way IsDottedAddress sorts the host.
    EXPECT_TRUE(parsed->HostAddress.empty() || parsed->HostName.empty());
    // An empty HostText is found at position 0 of any UrlText, so this also holds for cuts with no
    // host yet.
    EXPECT_NE(parsed->UrlText.find(parsed->HostText()), std::string::npos) << cut;
    const size_t version = request.find(" HTTP/");
    if (version != std::string::npos) {
      EXPECT_TRUE(parsed->DirectRequest.ends_with(request.substr(version))) << cut;
    }
  }
}

TEST(IsDottedAddressTest, OnlyDigitsAndDots) {
  for (const char* yes : {"", "1.2.3", "999.1.1.1", "...", "127.0.0.1", "2130706433"}) {
    EXPECT_TRUE(IsDottedAddress(yes)) << yes;
  }
  for (const char* no : {"10.0.0.1a", "localhost", " 1.2.3.4", "1.2.3.4:80", "-1"}) {
    EXPECT_FALSE(IsDottedAddress(no)) << no;
  }
}

TEST(HostTextUsableTest, NamesAndOnlyTheOneSpellingOfAnAddress) {
  for (const char* yes : {"example.com", "localhost", "127.0.0.1", "0.0.0.0", "10.20.30.255",
                          "999.1.1.1", "a-b.c", "xn--d1a.example"}) {
    EXPECT_TRUE(HostTextUsable(yes)) << yes;
  }
  using namespace std::string_view_literals;
  for (const std::string_view no :
       {""sv, "0x7f000001"sv, "0x7f.1"sv, "2130706433"sv, "127.1"sv, "127.0.1"sv, "1.2.3"sv,
        "0177.0.0.1"sv, "127.0.0.01"sv, "127.000.0.1"sv, "0x7F.0.0.1"sv, "127.0.0.1\0x"sv,
        "127.0.0.1 "sv, "a\tb"sv, "caf\xE9"sv}) {
    EXPECT_FALSE(HostTextUsable(no)) << no;
  }
}

TEST(TextPositionsTest, ClippingRules) {
  // Positions are 1-based: "//" begins at the second byte of "a//b//", and only the first match
  // counts.
  EXPECT_EQ(TextPos("//", "a//b//"), 2);
  EXPECT_EQ(TextPos("x", "abc"), 0);
  EXPECT_EQ(TextPos("", ""), 0);  // an empty text holds nothing
  // An empty needle is found at 1 in any non-empty text but at 0 in the empty text.
  EXPECT_EQ(TextPos("", "abc"), 1);
  const struct {
    int64_t start, count;
    const char* result;
  } kCuts[] = {{1, 3, "abc"}, {0, 2, "ab"}, {-5, 1, "a"}, {2, 99, "bc"},        {3, 1, "c"},
               {4, 1, ""},    {2, -1, ""},  {2, 0, ""},   {1, INT64_MAX, "abc"}};
  // Start 0 and -5 count as 1; start 4 lies past the end of "abc"; a count of 0 or below gives the
  // empty text; and INT64_MAX is cut at the end without overflowing.
  for (const auto& c : kCuts) {
    EXPECT_EQ(SubText("abc", c.start, c.count), c.result) << c.start << "," << c.count;
  }
  EXPECT_EQ(SubText("", 1, 5), "");
}

}  // namespace
}  // namespace zelt
