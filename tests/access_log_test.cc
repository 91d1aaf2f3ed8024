// The optional access log of the real program: one line per request, in
// the native format that log tools read.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

// Splits on '\n' with getline; a last line with no newline still counts, and the empty text gives
// no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AccessLogE2eTest, EveryKindOfRequestGivesOneParsableLine) {
  TestOrigin origin(
      TestOrigin::Fixed("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello"));
  ZeltProcess zelt;
  const int port = FreePort();
  const std::string log = zelt.work_dir() + "/access.log";
  // The Close rule in [Access] is what refuses the request sent below from 127.0.0.9.
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\nAccessLog=" + log +
                "\n[Access]\nClose=127.0.0.9&*#\n");
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();

  const std::string url = "/page";
  Exchange(port, ProxyRequest("GET", origin.port(), url));               // miss
  Exchange(port, ProxyRequest("GET", origin.port(), url));               // hit
  Exchange(port, ProxyRequest("GET", origin.port(), url), "127.0.0.9");  // refused
  Exchange(port, "GET http://127.0.0.1:1/gone HTTP/1.0\r\n\r\n");        // unreachable
  // Lines can appear only after the replies have gone out, so the test polls for up to 10000
  // before it reads.
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(log)).size() >= 4; }, 10000));

  const std::vector<std::string> lines = Lines(ReadFile(log));
  // Exactly four: one line per request, none more.
  ASSERT_EQ(lines.size(), 4u) << ReadFile(log);
  const std::string origin_url = "http://127.0.0.1:" + std::to_string(origin.port()) + url;
  // 65 is the whole fixed answer: 17 bytes of status line, 41 of Content-Type, 2 of blank line and
  // 5 of body. The logged type drops the charset parameter. For the refused and unreachable rows
  // only the code 200 is pinned, not the size.
  const struct {
    const char* client;
    const char* code;
    std::string url;
    const char* tail;
  } kExpected[] = {
      {"127.0.0.1", "TCP_MISS/200 65 GET ", origin_url, " - HIER_DIRECT/127.0.0.1 text/plain"},
      {"127.0.0.1", "TCP_HIT/200 65 GET ", origin_url, " - HIER_NONE/- text/plain"},
      {"127.0.0.9", "TCP_DENIED/200 ", origin_url, " - HIER_NONE/- text/html"},
      {"127.0.0.1", "TCP_MISS/200 ", "http://127.0.0.1:1/gone",
       " - HIER_DIRECT/127.0.0.1 text/html"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto& e = kExpected[i];
    EXPECT_NE(line.find(std::string(" ") + e.client + " " + e.code), std::string::npos) << line;
    EXPECT_NE(line.find(" GET " + e.url + e.tail), std::string::npos) << line;
  }

  // goaccess reads every line with the squid native format.
  const std::string report = zelt.work_dir() + "/report.json";
  // A log tool reads the file with the native format. The counts checked below, 4 valid and 0
  // failed, show that every line matched it.
  RunCommand("goaccess " + log +
             " --log-format='%x.%^ %~%L %h %^/%s %b %m %U' --date-format=%s --time-format=%s"
             " --no-global-config -o " +
             report + " 2>&1");
  const std::string json = ReadFile(report);
  ASSERT_FALSE(json.empty()) << "goaccess gave no report (scripts/deps.sh --test installs it)";
  EXPECT_NE(json.find("\"valid_requests\": 4"), std::string::npos) << json.substr(0, 400);
  EXPECT_NE(json.find("\"failed_requests\": 0"), std::string::npos) << json.substr(0, 400);

  // Rotation: after a rename and SIGUSR1, lines go to a new file.
  std::filesystem::rename(log, log + ".1");
  // The reopen after SIGUSR1 comes at some later moment, so requests are sent over and over until
  // one lands in the new file.
  zelt.Signal(SIGUSR1);
  ASSERT_TRUE(WaitUntil(
      [&] {
        Exchange(port, ProxyRequest("GET", origin.port(), url));
        return !ReadFile(log).empty();
      },
      10000));
  EXPECT_TRUE(zelt.Running());
  // Exit code 0 after a normal stop, after the signal left the process running.
  EXPECT_EQ(zelt.Stop(), 0);
}

TEST(AccessLogE2eTest, UnwritableLogStopsStartUpWithItsReason) {
  ZeltProcess zelt;
  const int port = FreePort();
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\nAccessLog=" + zelt.work_dir() +
                "/missing/access.log\n");
  zelt.Start();
  // Waits for the first complete stderr line, which is expected to hold the reason.
  ASSERT_TRUE(zelt.WaitForStderr("\n"));
  // rfind with position 0 is a prefix test: the reason must be the very start of stderr.
  EXPECT_EQ(zelt.Stderr().rfind("Unable to open access log ", 0), 0u) << zelt.Stderr();
  // A negative result means nothing is listening on the port.
  EXPECT_LT(ConnectFrom(port), 0);
  EXPECT_EQ(zelt.Stop(), 1);  // a console start-up that stopped half way
}

}  // namespace
}  // namespace zelt::test
