// Long runs of the real program: traffic past 4 GiB (counters exact, and a
// 1 GiB answer that passes through without being kept), a soak of mixed
// hits, misses, errors and administrator pages that must leave memory,
// threads and descriptors flat, and 25 hours of uptime (the clock moved by
// libfaketime) after which new pages still expire on time.
//
// Short in CTest; ZELT_RELIABILITY=long runs the 30-minute soak.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/reliability.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

constexpr size_t kPatternPeriod = 251;  // prime: never in step with any chunk size
constexpr size_t kBlock = 1 << 16;

// Byte i of every streamed answer is i % 251; `Pattern() + (i % 251)`
// holds the next kBlock bytes from offset i on.
const char* Pattern() {
  static const std::string pattern = [] {
    std::string bytes(kBlock + kPatternPeriod, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % kPatternPeriod);
    return bytes;
  }();
  return pattern.data();
}

// An origin that answers "/stream/<n>" with n pattern bytes (no header:
// the proxy never looks at the answer).
TestOrigin::Handler Streamer() {
  return [](int fd, const std::string& request) {
    const size_t at = request.find("/stream/");
    size_t left = std::stoull(request.substr(at + 8));
    for (size_t offset = 0; left > 0;) {
      const size_t n = std::min(left, kBlock);
      if (!SendAll(fd, std::string_view(Pattern() + offset % kPatternPeriod, n))) return;
      offset += n;
      left -= n;
    }
  };
}

// Sends `request` and reads the answer to its end, checking each byte
// against the pattern without keeping it. The count of bytes read, or -1
// at the first byte that differs.
long long StreamAnswer(int port, const std::string& request) {
  const int fd = ConnectFrom(port);
  if (fd < 0) return -1;
  SendAll(fd, request);
  std::vector<char> buffer(kBlock);
  long long offset = 0;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (std::memcmp(buffer.data(), Pattern() + offset % kPatternPeriod, static_cast<size_t>(n)) !=
        0) {
      offset = -1;
      break;
    }
    offset += n;
  }
  ::close(fd);
  return offset;
}

// Lets the peak resident size of `pid` start again from its size now.
void ResetPeakMemory(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

constexpr char kAdminSection[] = "[Access]\nAdminHost=127.0.0.5\nAdminPort=33333\n";

TEST(LongRunTest, CountersStayExactPastFourGibibytesAndAGibibyteAnswerIsNotKept) {
  constexpr long long kGiB = 1LL << 30;
  constexpr int kAnswers = 5;
  TestOrigin origin(Streamer());
  ProxyUnderTest proxy(std::string("[General]\nClearTimer=0\n") + kAdminSection);
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  const std::string request = ProxyRequest("GET", origin.port(), "/stream/" + std::to_string(kGiB));

  long worst_growth_kb = 0;
  for (int i = 0; i < kAnswers; ++i) {
    const ProcessUsage before = ReadUsage(proxy.process().pid());
    ResetPeakMemory(proxy.process().pid());
    ASSERT_EQ(StreamAnswer(proxy.port(), request), kGiB) << "answer " << i;
    worst_growth_kb =
        std::max(worst_growth_kb, ReadUsage(proxy.process().pid()).hwm_kb - before.rss_kb);
  }
  const std::string total = std::to_string(kAnswers * kGiB);
  const std::vector<std::string> counters = admin.Counters();
  RecordFigure("counters.bytes_relayed", static_cast<double>(kAnswers * kGiB) / kGiB, "GiB", "> 4");
  RecordFigure("counters.exact", counters == std::vector<std::string>{"5", total, total}, "",
               "1 (RequestCount, ExternalBytes, ClientBytes exact)");
  RecordFigure("gib_answer.rss_growth", static_cast<double>(worst_growth_kb) / 1024, "MiB",
               "<= 16");
  EXPECT_EQ(counters, (std::vector<std::string>{"5", total, total}));
  // The client record's byte counts are 32-bit and wrap by design.
  const std::vector<ClientRow> rows = ClientRows(admin.ClientPage());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sent, std::to_string((kAnswers * kGiB) % (1LL << 32)));
  // Under a sanitizer the growth is that of its quarantine of freed
  // blocks, which holds every relayed chunk for a while.
  if (!kSanitizerBuild) {
    EXPECT_LE(worst_growth_kb, 16 * 1024);
  }
  EXPECT_EQ(proxy.process().Stderr(), "");
}

TEST(LongRunTest, SoakOfMixedTrafficKeepsMemoryThreadsAndDescriptorsFlat) {
  const int seconds = Scaled(20, 1800);
  TestOrigin origin([](int fd, const std::string& request) {
    // "/p/<n>/..." answers n bytes.
    const size_t at = request.find("/p/");
    const size_t n = at == std::string::npos ? 10 : std::stoul(request.substr(at + 3));
    SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + std::string(n, 's'));
  });
  const int closed_port = FreePort();
  ProxyUnderTest proxy(
      std::string("[General]\nClearTimer=2000\n") + kAdminSection + "Close=*&refused.example#\n",
      "Caching=1\nMaxSaveAge=00:00:10\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const AdminView admin{&proxy};
  ZeltProcess& zelt = proxy.process();
  const pid_t pid = zelt.pid();
  const ProcessRest rest = SettledRest(zelt, proxy.port());

  std::atomic<bool> stop{false};
  std::atomic<long> requests{0}, failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c));
      long unique = 0;
      while (!stop) {
        const int kind = static_cast<int>(random() % 10);
        std::string answer;
        const std::string size = std::to_string(1000 + random() % 20000);
        switch (kind) {
          case 0:
          case 1:
          case 2:  // hits, once stored: twenty pages shared by all
            answer = proxy.Exchange(ProxyRequest(
                "GET", origin.port(), "/p/" + std::to_string(5000 + random() % 20) + "/hit"));
            break;
          case 3:
          case 4:  // misses, stored or too large to store
            answer = proxy.Exchange(ProxyRequest(
                "GET", origin.port(),
                "/p/" + size + "/miss/" + std::to_string(c) + "-" + std::to_string(unique++)));
            break;
          case 5:  // relayed, never stored
            answer = proxy.Exchange(ProxyRequest(
                "POST", origin.port(), "/p/" + std::to_string(random() % 2000000) + "/post"));
            break;
          case 6:  // unreachable origin
            answer = proxy.Exchange(ProxyRequest("GET", closed_port, "/gone"));
            break;
          case 7:  // refused, or not even parsed
            answer = proxy.Exchange(random() % 2 ? "GET http://refused.example/ HTTP/1.0\r\n\r\n"
                                                 : "GET http://h:x/ HTTP/1.0\r\n\r\n");
            break;
          case 8:
            answer = admin.ServerPage();
            break;
          default:
            answer = admin.ClientPage();
        }
        ++requests;
        if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) ++failures;
      }
    });
  }
  std::vector<ProcessUsage> samples;
  const long long end = NowMs() + seconds * 1000LL;
  while (NowMs() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Scaled(500, 5000)));
    samples.push_back(ReadUsage(pid));
    ASSERT_TRUE(samples.back().alive) << proxy.process().Stderr();
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  ASSERT_GE(samples.size(), 8u);

  // Flat: the last quarter of the run against the second (the first warms
  // up: the cached pages, the kept threads, the allocator's arenas).
  const auto quarter_mean = [&](size_t q) {
    const size_t from = samples.size() * q / 4, to = samples.size() * (q + 1) / 4;
    double rss = 0;
    for (size_t i = from; i < to; ++i) rss += static_cast<double>(samples[i].rss_kb);
    return rss / static_cast<double>(to - from) / 1024;
  };
  const double rss_growth = quarter_mean(3) - quarter_mean(1);
  int peak_threads = 0, peak_fds = 0;
  for (const ProcessUsage& s : samples) {
    peak_threads = std::max(peak_threads, s.threads);
    peak_fds = std::max(peak_fds, s.fds);
  }
  RecordFigure("soak.minutes", seconds / 60.0, "", "30");
  RecordFigure("soak.requests", static_cast<double>(requests), "", "-");
  RecordFigure("soak.answers_not_200", static_cast<double>(failures), "", "0");
  RecordFigure("soak.rss_second_quarter", quarter_mean(1), "MiB", "-");
  RecordFigure("soak.rss_growth_to_last_quarter", rss_growth, "MiB", "<= 8 (flat)");
  RecordFigure("soak.peak_threads", peak_threads, "", "-");
  RecordFigure("soak.peak_fds", peak_fds, "", "-");

  EXPECT_EQ(failures, 0);
  // At rest again: the kept client threads (at most ten; one was kept
  // before) beside the fixed ones, and the descriptors of before.
  EXPECT_TRUE(WaitUntil([&] { return zelt.ThreadCount() <= rest.threads + 9; }, 35000))
      << zelt.ThreadCount() << " threads; before the run " << rest.threads;
  EXPECT_TRUE(WaitUntil([&] { return ReadUsage(pid).fds == rest.fds; }, 10000))
      << ReadUsage(pid).fds << " descriptors; before the run " << rest.fds;
  RecordFigure("soak.threads_after", zelt.ThreadCount(), "",
               "<= " + std::to_string(rest.threads + 9) + " (before + 9 more kept)");
  RecordFigure("soak.fds_after", ReadUsage(pid).fds, "",
               "= " + std::to_string(rest.fds) + " (before)");
  // Not under a sanitizer: its quarantine of freed blocks fills for a
  // long while before it levels off, and would show as growth.
  if (LongRun() && !kSanitizerBuild) {
    EXPECT_LE(rss_growth, 8);
  }
  EXPECT_EQ(zelt.Stderr(), "");
}

constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

bool AnyNameEndsWith(const std::set<std::string>& names, const std::string& suffix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

// The zelt of this build carries clang's AddressSanitizer runtime, whose
// allocator libfaketime's start-up calls into before it is ready: the
// process hangs before main. (gcc's runtime and the ordinary build are fine.)
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELT_FAKETIME_HANGS 1
#endif
#endif

TEST(LongRunTest, PagesWrittenAfterTheFirstDayExpireOnTime) {
#ifdef ZELT_FAKETIME_HANGS
  GTEST_SKIP() << "libfaketime deadlocks in clang's AddressSanitizer start-up; the ordinary build "
                  "runs this test";
#endif
  ASSERT_TRUE(std::filesystem::exists(kFakeTime)) << "install the package faketime";
  TestOrigin origin([](int fd, const std::string& request) {
    SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + request.substr(0, request.find(" HTTP/")));
  });
  ZeltProcess zelt;
  const int port = FreePort();
  // The process's wall clock is the real one moved by the offset in this
  // file, read afresh at every call; its timers keep the real monotonic
  // clock, so the clear timer still ticks every half second.
  const std::string offset_file = zelt.config_dir() + ".faketime";
  const auto set_offset = [&](const std::string& offset) {
    std::ofstream(offset_file, std::ios::trunc) << offset << "\n";
  };
  set_offset("+0");
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) +
                "\nCaching=1\nMaxSaveAge=01:00:00\n[General]\nClearTimer=500\n");
  std::map<std::string, std::string> env = {{"LD_PRELOAD", kFakeTime},
                                            {"FAKETIME_TIMESTAMP_FILE", offset_file},
                                            {"FAKETIME_NO_CACHE", "1"},
                                            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
  // The sanitizer's runtime wants to be the first library; here it is not.
  // Added to the options of the run, whose exit code and checks stay.
  if (kSanitizerBuild) {
    const char* options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        (options != nullptr && *options != '\0' ? std::string(options) + ":" : "") +
        "verify_asan_link_order=0";
  }
  zelt.Start({}, env);
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
  const std::string save_dir = zelt.work_dir() + "/SaveData";
  const auto get = [&](const std::string& path) {
    return Exchange(port, ProxyRequest("GET", origin.port(), path));
  };

  ASSERT_NE(get("/first-day"), "");
  ASSERT_TRUE(WaitUntil([&] { return AnyNameEndsWith(NamesIn(save_dir), ".000"); }, 10000));

  // A day and an hour later: the first day's page has long expired; a page
  // written now carries minute 1500 ("15O"), not a repeat of the first
  // day's codes.
  set_offset("+90000");  // 25 h, in seconds
  EXPECT_TRUE(WaitUntil([&] { return NamesIn(save_dir).empty(); }, 5000))
      << ::testing::PrintToString(NamesIn(save_dir));
  const std::string page = get("/second-day");
  ASSERT_TRUE(WaitUntil([&] { return AnyNameEndsWith(NamesIn(save_dir), ".15O"); }, 10000))
      << ::testing::PrintToString(NamesIn(save_dir));
  const int fetched = origin.connections();

  // 50 minutes on: younger than MaxSaveAge, kept and served from the cache.
  set_offset("+93000");                                  // 25 h 50 min
  std::this_thread::sleep_for(std::chrono::seconds(2));  // four ticks of the clear timer
  EXPECT_EQ(NamesIn(save_dir).size(), 1u);
  EXPECT_EQ(get("/second-day"), page);
  EXPECT_EQ(origin.connections(), fetched);

  // 62 minutes on: older than MaxSaveAge (the coded minute adds at most
  // one), so the next tick removes it and the page is fetched again.
  set_offset("+93720");  // 26 h 2 min
  const long long moved = NowMs();
  const bool expired = WaitUntil([&] { return NamesIn(save_dir).empty(); }, 5000);
  RecordFigure("uptime_25h.page_of_day_two_removed_after",
               static_cast<double>(NowMs() - moved) / 1000, "s after it became too old",
               "<= one clear-timer tick (0.5 s) + a pass");
  EXPECT_TRUE(expired) << ::testing::PrintToString(NamesIn(save_dir));
  EXPECT_EQ(get("/second-day"), page);
  EXPECT_EQ(origin.connections(), fetched + 1);
  EXPECT_EQ(zelt.Stop(), 0);
  EXPECT_EQ(zelt.Stderr(), "");
  std::filesystem::remove(offset_file);
}

}  // namespace
}  // namespace zelt::test
