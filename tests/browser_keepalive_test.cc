// A real browser through the proxy against an origin that keeps its
// connections open: headless Chromium loads a page with twenty images
// (half framed by Content-Length, half chunked) and posts a form. The
// proxy waits 120 s for a silent origin, so a proxy that ended answers
// only when the origin hung up would leave the load event unfired.
//
// Nothing leaves the machine: the proxy lets requests through to 127.0.0.1
// only, and the browser resolves no name at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/keepalive_origin.h"
#include "support/proxy_cdp.h"
#include "support/proxy_fixture.h"

namespace zelt::test {
namespace {

using namespace std::string_literals;

constexpr int kImages = 20;

// A 1x1 GIF.
const std::string kGif =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b"s;

std::string Page() {
  std::string html = "<!DOCTYPE html><html><head><title>gallery</title></head><body>";
  for (int i = 0; i < kImages; ++i) {
    html += "<img src=\"/img/" + std::to_string(i) + ".gif\" width=\"8\" height=\"8\">";
  }
  return html +
         "<form method=\"post\" action=\"/submit\">"
         "<input name=\"visitor\" value=\"Ada\"><input name=\"note\" value=\"two words & more\">"
         "</form></body></html>";
}

OriginAnswer Serve(const OriginRequest& request) {
  const std::string line = HeaderLines(request.head).empty() ? "" : HeaderLines(request.head)[0];
  const size_t start = line.find(' ') + 1;
  const std::string path = line.substr(start, line.find(' ', start) - start);
  if (path == "/page.html") {
    return KeepAliveOrigin::WithLength(Page(), "Content-Type: text/html\r\n");
  }
  if (path.rfind("/img/", 0) == 0) {
    // Odd images come in chunks of 10 bytes, even ones with a length.
    const int number = std::stoi(path.substr(5));
    return number % 2 == 1 ? KeepAliveOrigin::Chunked(kGif, 10, "Content-Type: image/gif\r\n")
                           : KeepAliveOrigin::WithLength(kGif, "Content-Type: image/gif\r\n");
  }
  if (path == "/submit" && line.rfind("POST ", 0) == 0) {
    return KeepAliveOrigin::Chunked("<html><head><title>done</title></head><body>thanks</body>", 16,
                                    "Content-Type: text/html\r\n");
  }
  OriginAnswer missing = KeepAliveOrigin::WithLength("no such page");
  missing.bytes.replace(0, 15, "HTTP/1.1 404 Not Found");
  return missing;
}

TEST(BrowserKeepAliveTest, PageWithTwentyImagesLoadsAndItsFormPosts) {
  if (FindChromium().empty()) {
    FAIL() << "chromium is not installed (scripts/deps.sh --test installs it)";
  }
  KeepAliveOrigin origin(Serve);
  ProxyUnderTest proxy("[General]\nBaseSocketIdle=120000\n[Access]\nDefault=0\nOpen=*&127.0.0.1#\n",
                       "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  HeadlessBrowser browser(proxy.port(),
                          {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"});
  ASSERT_TRUE(browser.ready()) << browser.error();

  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(browser.Navigate(base + "/page.html")) << "no load event";
  EXPECT_EQ(browser.Evaluate("document.title"), "gallery");
  EXPECT_EQ(browser.Evaluate("String([...document.images].filter("
                             "i => i.complete && i.naturalWidth > 0).length)"),
            std::to_string(kImages));

  ASSERT_TRUE(browser.EvaluateAndWaitForLoad("document.forms[0].submit()")) << "no load event";
  EXPECT_EQ(browser.Evaluate("document.title"), "done");
  EXPECT_EQ(browser.Evaluate("location.href"), base + "/submit");
  std::vector<std::string> posted;
  for (const OriginRequest& request : origin.requests()) {
    if (request.head.rfind("POST ", 0) == 0) posted.push_back(request.content);
  }
  EXPECT_EQ(posted, std::vector<std::string>{"visitor=Ada&note=two+words+%26+more"});
}

}  // namespace
}  // namespace zelt::test
