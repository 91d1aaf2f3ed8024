/*
 * Checks the line format and its escaping, and how status and type are read from answer heads.
 * Against a real temporary file, it also checks that concurrent writers never tear lines and that
 * a reopen after a rename writes to the new path.
 */
#include "proxy/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/files.h"

namespace zelt {
namespace {

using test::ReadFile;

TEST(AccessLogTest, FormatsTheNativeLine) {
  AccessLogEntry entry;
  // The .1234 s is rounded to 123 ms in the expected line.
  entry.start_unix = 1765500000.1234;
  entry.elapsed_ms = 42;
  entry.client = "127.0.0.7";
  entry.result = "TCP_MISS";
  entry.status = 200;
  entry.bytes = 10240;
  entry.method = "GET";
  // The blank and CR LF must come out as %20 and %0D%0A, so the forged text stays inside one field
  // of one line.
  entry.url = "http://example.org/a b\r\nforged";
  entry.hierarchy = "DIRECT/example.org";
  entry.content_type = "text/html";
  EXPECT_EQ(FormatAccessLogLine(entry),
            "1765500000.123     42 127.0.0.7 TCP_MISS/200 10240 GET "
            "http://example.org/a%20b%0D%0Aforged - DIRECT/example.org text/html\n");
  // An empty method must print as "-" and status 0 as "000".
  entry.method.clear();
  entry.content_type = "-";
  entry.status = 0;
  EXPECT_NE(FormatAccessLogLine(entry).find("TCP_MISS/000 10240 - http"), std::string::npos);
}

TEST(AccessLogTest, ReadsStatusAndTypeOfAnAnswer) {
  const struct {
    const char* answer;
    int status;
    const char* type;
  } kCases[] = {
      {"HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\n\r\nx", 404,
       "text/plain"},
      {"HTTP/1.0 200 OK\r\nServer: x\r\nContent-Type:image/png\r\n\r\n", 200, "image/png"},
      {"HTTP/1.0 200 OK\r\n\r\nContent-Type: text/html\r\n", 200, "-"},  // a body line
      {"garbage", 0, "-"},
      {"HTTP/1.0 2x0 OK\r\n\r\n", 0, "-"},
      {"", 0, "-"},
  };
  // Each case checks both functions on the same answer text.
  for (const auto& c : kCases) {
    EXPECT_EQ(AnswerStatus(c.answer), c.status) << c.answer;
    EXPECT_EQ(AnswerContentType(c.answer), c.type) << c.answer;
  }
}

TEST(AccessLogTest, ConcurrentLinesStayWholeAndReopenFollowsRotation) {
  const std::string dir = test::MakeTempDir("log");
  const std::string path = dir + "/access.log";
  // A file in a directory that does not exist cannot be created, so OpenAccessLog throws.
  EXPECT_THROW(OpenAccessLog(dir + "/missing/access.log"), Error);
  OpenAccessLog(path);
  ASSERT_TRUE(AccessLogEnabled());

  AccessLogEntry entry;
  entry.client = "127.0.0.1";
  entry.result = "TCP_HIT";
  entry.status = 200;
  entry.method = "GET";
  // The long URL makes every line over 300 bytes, so an interleaved write would show.
  entry.url = "http://h/" + std::string(300, 'u');
  entry.hierarchy = "HIER_NONE/-";
  entry.content_type = "-";
  const std::string line = FormatAccessLogLine(entry);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) WriteAccessLog(entry);
    });
  }
  for (auto& writer : writers) writer.join();
  std::string all = ReadFile(path);
  // 8 threads × 500 writes = 4000 lines of equal length; comparing every line-sized slice detects
  // any torn or interleaved line.
  EXPECT_EQ(all.size(), line.size() * 4000);
  for (size_t at = 0; at < all.size(); at += line.size()) {
    ASSERT_EQ(all.compare(at, line.size(), line), 0) << "torn line at " << at;
  }

  std::filesystem::rename(path, path + ".1");  // what logrotate does
  // The open descriptor still refers to the renamed file.
  WriteAccessLog(entry);                       // still lands in the renamed file
  ASSERT_TRUE(ReopenAccessLog());
  WriteAccessLog(entry);
  EXPECT_EQ(ReadFile(path), line);
  // 4000 lines plus the one written before the reopen gives 4001; the new path holds only the
  // single line written after it.
  EXPECT_EQ(ReadFile(path + ".1").size(), line.size() * 4001);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelt
