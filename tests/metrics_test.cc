// The optional metrics endpoint of the real program: Prometheus text that a
// real parser accepts, with the same figures as the statistics page, for
// the administrator and the local machine only.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Parses `text` with the Prometheus client library's parser and returns
// "name value" lines, or "error: ..." when it refuses the text.
std::string ParseWithPrometheus(const std::string& text, const std::string& dir) {
  const std::string input = dir + "/metrics.txt";
  std::ofstream(input, std::ios::binary) << text;
  const std::string command =
      "/usr/bin/python3 -c \"import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "try:\n"
      "  for family in parse(open(sys.argv[1]).read()):\n"
      "    for s in family.samples: print(s.name, repr(s.value))\n"
      "except Exception as e: print('error:', e)\" " +
      input + " 2>&1";
  return RunCommand(command);
}

std::map<std::string, std::string> Samples(const std::string& parsed) {
  std::map<std::string, std::string> samples;
  std::istringstream in(parsed);
  for (std::string name, value; in >> name >> value;) samples[name] = value;
  return samples;
}

TEST(MetricsTest, FiguresMatchTheServerPageAndStrangersAreRefused) {
  const int metrics_port = FreePort();
  ProxyUnderTest proxy(
      "[Access]\nAdminHost=127.0.0.5\nMetricsPort=" + std::to_string(metrics_port) + "\n",
      "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  ASSERT_TRUE(proxy.process().WaitListening(metrics_port));

  TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\n\r\n" + std::string(3000, 'x')));
  for (int i = 0; i < 3; ++i) {
    proxy.Exchange(ProxyRequest("GET", origin.port(), "/p" + std::to_string(i % 2)),
                   "127.0.0.1" + std::to_string(i));  // a miss, a miss, a hit; three clients
  }
  AdminView admin{&proxy};
  const std::string page = admin.QuietServerPage();

  const std::string reply = Exchange(metrics_port, "GET /metrics HTTP/1.0\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  const std::string parsed = ParseWithPrometheus(Body(reply), proxy.process().work_dir());
  ASSERT_EQ(parsed.find("error"), std::string::npos) << parsed << Body(reply);
  auto samples = Samples(parsed);

  auto as_float = [](const std::string& digits) { return digits + ".0"; };
  EXPECT_EQ(samples["zelt_requests_total"], as_float(ServerValue(page, "Обработано запросов:")));
  EXPECT_EQ(samples["zelt_external_bytes_total"],
            as_float(ServerValue(page, "Получено из внешнего канала, байт:")));
  EXPECT_EQ(samples["zelt_client_bytes_total"],
            as_float(ServerValue(page, "Отослано клиентам, байт:")));
  EXPECT_EQ(samples["zelt_cache_objects"],
            as_float(ServerValue(page, "Количество объектов в кэше:")));
  EXPECT_EQ(samples["zelt_cache_bytes"], as_float(ServerValue(page, "Текущий размер кэша, байт:")));
  // Threads come and go with every connection, the page's and the
  // scrape's own included: the two agree once both see the proxy at rest.
  std::string scraped_threads, shown_threads;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown_threads = as_float(ServerValue(admin.QuietServerPage(), "Активных потоков:"));
        const std::string again = Exchange(metrics_port, "GET /metrics HTTP/1.0\r\n\r\n");
        scraped_threads = Samples(
            ParseWithPrometheus(Body(again), proxy.process().work_dir()))["zelt_active_threads"];
        return scraped_threads == shown_threads;
      },
      10000))
      << scraped_threads << " scraped, " << shown_threads << " on the page";
  EXPECT_EQ(samples["zelt_clients"], "3.0");
  EXPECT_EQ(samples["zelt_requests_total"], "3.0");
  EXPECT_EQ(samples["zelt_db_connections_created"], "0.0");
  EXPECT_NE(samples["zelt_start_time_seconds"], "");

  EXPECT_EQ(Exchange(metrics_port, "GET /metrics HTTP/1.0\r\n\r\n", "127.0.0.5")
                .rfind("HTTP/1.0 200 OK", 0),
            0u);  // the administrator
  EXPECT_EQ(Exchange(metrics_port, "GET /metrics HTTP/1.0\r\n\r\n", "127.0.0.9")
                .rfind("HTTP/1.0 403 Forbidden", 0),
            0u);
  EXPECT_EQ(Exchange(metrics_port, "GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
  // Scrapes are no proxy requests.
  EXPECT_EQ(
      admin.QuietServerPage().find(W("Обработано запросов:</TD><TD><B>3<")) != std::string::npos,
      true);
}

TEST(MetricsTest, OffWithoutTheKeyAndNothingWrittenBack) {
  ProxyUnderTest proxy;
  ASSERT_TRUE(proxy.listening());
  EXPECT_EQ(proxy.process().ReadIni().find("MetricsPort"), std::string::npos);
  EXPECT_EQ(proxy.process().ReadIni().find("AccessLog"), std::string::npos);
}

}  // namespace
}  // namespace zelt::test
