// An HTTPS page with its images in a real browser: headless Chromium, with
// zelt as its proxy, loads the page from a TLS origin on loopback, each
// file through a tunnel of its own. The browser trusts that origin's key
// and no other. The proxy lets only 127.0.0.1 through, and the browser
// resolves no name itself, so whatever it asks for on its own (it does ask
// its proxy for its own hosts, by CONNECT too) never leaves this machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/proxy_cdp.h"
#include "support/proxy_fixture.h"
#include "support/tls_origin.h"

namespace zelt::test {
namespace {

// An image `width` wide, padded with a comment to about `bytes`, so that
// some of them take many reads through the tunnel.
std::string SvgImage(int width, int height, const char* colour, size_t bytes) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\"><rect width=\"100%\" " +
                    "height=\"100%\" fill=\"" + colour + "\"/><!--";
  if (svg.size() < bytes) svg.append(bytes - svg.size(), 'p');
  return svg + "--></svg>";
}

TEST(BrowserHttpsTest, PageAndImagesThroughTunnels) {
  if (FindChromium().empty())
    FAIL() << "chromium is not installed (scripts/deps.sh --test installs it)";
  const std::string page =
      "<!DOCTYPE html><html><head><title>tunnelled</title></head><body>"
      "<img src=\"/a.svg\"><img src=\"/b.svg\"><img src=\"/c.svg\"><img src=\"/d.svg\">"
      "</body></html>";
  TlsOrigin origin({{"index.html", {"text/html", page}},
                    {"a.svg", {"image/svg+xml", SvgImage(41, 10, "red", 0)}},
                    {"b.svg", {"image/svg+xml", SvgImage(52, 20, "green", 20000)}},
                    {"c.svg", {"image/svg+xml", SvgImage(63, 30, "blue", 300000)}},
                    {"d.svg", {"image/svg+xml", SvgImage(74, 40, "black", 1000)}}});
  ASSERT_TRUE(origin.ready()) << origin.error();
  ASSERT_FALSE(origin.spki_hash().empty());
  char log_dir[] = "/tmp/zelt-browser-https-XXXXXX";
  ASSERT_NE(::mkdtemp(log_dir), nullptr);
  // Removed on every way out of the test, a failed assertion included.
  const std::unique_ptr<char, void (*)(char*)> remove_log_dir(log_dir, [](char* dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  const std::string log = std::string(log_dir) + "/access.log";
  ProxyUnderTest proxy(
      "[Access]\nDefault=0\nOpen=*&127.0.0.1#\nAdminHost=127.0.0.5\nAdminPort=33333\n",
      "Caching=0\nAccessLog=" + log + "\nTunnelPorts=" + std::to_string(origin.port()) + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();

  {
    HeadlessBrowser browser(proxy.port(),
                            {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                             // The test's certificate is self-signed: its key is pinned, so a
                             // tunnel that handed the browser anything else would fail the load.
                             "--ignore-certificate-errors-spki-list=" + origin.spki_hash()});
    ASSERT_TRUE(browser.ready()) << browser.error();
    const std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/index.html";
    ASSERT_TRUE(browser.Navigate(url)) << origin.Log();
    EXPECT_EQ(browser.Evaluate("location.href"), url);
    EXPECT_EQ(browser.Evaluate("document.title"), "tunnelled");
    EXPECT_EQ(browser.Evaluate("[...document.images].map(i => i.complete + ':' + i.naturalWidth + "
                               "'x' + i.naturalHeight).join(' ')"),
              "true:41x10 true:52x20 true:63x30 true:74x40")
        << origin.Log();
  }

  // Every file came through a tunnel of its own to the origin; whatever
  // else the browser asked for was refused.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(log).find("TCP_TUNNEL/200") != std::string::npos; }, 10000));
  proxy.process().Stop();
  std::istringstream lines(ReadFile(log));
  int tunnels = 0;
  const std::regex kOurs(
      " TCP_TUNNEL/200 \\d+ CONNECT 127\\.0\\.0\\.1:" + std::to_string(origin.port()) + " ");
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, kOurs)) {
      ++tunnels;
    } else {
      EXPECT_NE(line.find(" TCP_DENIED/"), std::string::npos) << line;
    }
  }
  EXPECT_GE(tunnels, 5) << ReadFile(log);
}

}  // namespace
}  // namespace zelt::test
