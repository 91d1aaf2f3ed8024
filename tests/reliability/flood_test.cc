// Floods against the real program: thousands of idle connections held and
// re-opened as the proxy drops them, and floods beyond the process and
// descriptor limits of an unprivileged user. The proxy must stay up, keep
// answering (a cache hit during the flood), stay within its memory, and
// come back to its resting threads and descriptors afterwards.
//
// Short in CTest; ZELT_RELIABILITY=long runs them at full size (see
// tests/support/reliability.h and scripts/reliability/run.sh).

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/client_flood.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/reliability.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

size_t FilesIn(const std::string& directory) {
  std::error_code ignored;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(directory, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++count;
  }
  return count;
}

// A GET answered within `timeout_ms` with exactly `expected`: the time it
// took in ms, or -1.
long long TimedGet(int port, const std::string& request, const std::string& expected,
                   int timeout_ms) {
  const long long start = NowMs();
  const std::string answer = Exchange(port, request, "127.0.0.9", timeout_ms);
  return answer == expected ? NowMs() - start : -1;
}

TEST(FloodTest, IdleClientsReopenedAsTheyAreDroppedLeaveTheProxyServing) {
  const int clients = Scaled(300, 2000);
  const int seconds = Scaled(14, 60);
  ASSERT_GE(RaiseDescriptorLimit(2 * clients + 1000), clients + 200);

  const std::string page =
      "HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'p');
  TestOrigin origin(TestOrigin::Fixed(page));
  ProxyUnderTest proxy("[General]\nClearTimer=0\n", "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  const std::string request = ProxyRequest("GET", origin.port(), "/hit");
  ASSERT_EQ(proxy.Exchange(request), page);
  const std::string save_dir = proxy.process().work_dir() + "/SaveData";
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(save_dir) == 1; }, 10000));
  // One kept client thread at least is among them.
  const ProcessRest rest = SettledRest(proxy.process(), proxy.port());
  const int base_threads = rest.threads;
  const int base_fds = rest.fds;

  long long worst_hit_ms = 0;
  int hits = 0, missed_hits = 0;
  long peak_rss_kb = 0;
  int peak_threads = 0;
  {
    IdleClientFlood flood(proxy.port(), clients);
    const long long end = NowMs() + seconds * 1000LL;
    while (NowMs() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const ProcessUsage usage = ReadUsage(proxy.process().pid());
      ASSERT_TRUE(usage.alive) << proxy.process().Stderr();
      peak_rss_kb = std::max(peak_rss_kb, usage.rss_kb);
      peak_threads = std::max(peak_threads, usage.threads);
      // Hits only once the flood is up to strength.
      if (flood.open() < clients * 9 / 10) continue;
      const long long took = TimedGet(proxy.port(), request, page, 30000);
      if (took < 0) {
        ++missed_hits;
      } else {
        ++hits;
        worst_hit_ms = std::max(worst_hit_ms, took);
      }
    }
    RecordFigure("idle_flood.connections_served", static_cast<double>(flood.connected()), "", "-");
    RecordFigure("idle_flood.reopened_after_drop", static_cast<double>(flood.closed_by_server()),
                 "", "-");
    RecordFigure("idle_flood.lost_in_the_backlog", static_cast<double>(flood.lost()), "", "-");
  }
  const long long stopped = NowMs();
  // The kept threads (at most ten; at least one was kept already) stay;
  // every other client thread ends.
  const bool settled = WaitUntil([&] { return proxy.process().ThreadCount() <= base_threads + 9; },
                                 Scaled(60000, 35000));
  const double settle_s = static_cast<double>(NowMs() - stopped) / 1000;

  RecordFigure("idle_flood.clients", clients, "", "2000 for 60 s");
  RecordFigure("idle_flood.peak_rss", static_cast<double>(peak_rss_kb) / 1024, "MiB", "<= 256");
  RecordFigure("idle_flood.peak_threads", peak_threads, "", "-");
  RecordFigure("idle_flood.worst_hit", static_cast<double>(worst_hit_ms) / 1000, "s", "<= 2");
  RecordFigure("idle_flood.hits_unanswered", missed_hits, "", "0");
  RecordFigure("idle_flood.threads_back_to_kept_ten", settle_s, "s", "<= 35");

  EXPECT_TRUE(proxy.process().Running()) << proxy.process().Stderr();
  EXPECT_GE(peak_threads, clients * 3 / 4);  // the flood did reach the proxy
  EXPECT_GT(hits, 0);
  EXPECT_EQ(missed_hits, 0);
  EXPECT_TRUE(settled) << proxy.process().ThreadCount() << " threads, " << base_threads
                       << " at rest with one kept";
  EXPECT_TRUE(WaitUntil([&] { return ReadUsage(proxy.process().pid()).fds == base_fds; }, 10000))
      << ReadUsage(proxy.process().pid()).fds << " descriptors, " << base_fds << " at rest";
  // Under a sanitizer the resident size is mostly its shadow memory and
  // the quarantine of freed blocks, not zelt's own.
  if (!kSanitizerBuild) {
    EXPECT_LE(peak_rss_kb, 256 * 1024);
  }
  if (LongRun()) {
    EXPECT_LE(worst_hit_ms, 2000);
  }
  EXPECT_EQ(proxy.Exchange(request), page);
  EXPECT_EQ(proxy.process().Stderr(), "");
}

// The user the limited proxy runs as: ZELT_TEST_USER, else zelt-test
// (scripts/test.sh creates it). Process limits count per user, so the
// user must be one that nothing else runs as.
bool TestUser(uid_t* uid, gid_t* gid, std::string* name) {
  const char* given = std::getenv("ZELT_TEST_USER");
  *name = given != nullptr && *given != '\0' ? given : "zelt-test";
  const passwd* entry = ::getpwnam(name->c_str());
  if (entry == nullptr) return false;
  *uid = entry->pw_uid;
  *gid = entry->pw_gid;
  return true;
}

// Holds `count` threads of user `uid` (in a child process) until destroyed,
// so that the user's process limit is reached with fewer proxy threads.
class ThreadBallast {
 public:
  ThreadBallast(uid_t uid, gid_t gid, int count) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      for (int i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                  ::pause();
                  return nullptr;
                },
                nullptr) != 0) {
          break;
        }
      }
      const char done = 'x';
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char done;
    ok_ = ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
  }
  ~ThreadBallast() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ThreadBallast(const ThreadBallast&) = delete;
  ThreadBallast& operator=(const ThreadBallast&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Starts `zelt` without its cache on a free port, as user `uid` with at
// most `limit` processes and threads and `limit` descriptors; returns the
// port, which the caller waits on.
int StartLimited(ZeltProcess* zelt, uid_t uid, gid_t gid, int limit) {
  const int port = FreePort();
  zelt->WriteIni("[Options]\nPort=" + std::to_string(port) + "\nCaching=0\n");
  zelt->Restrict({static_cast<long>(uid), static_cast<long>(gid), limit, limit, -1});
  zelt->Start();
  return port;
}

// How long after the flood ends a GET is answered again, in s (-1: not
// within `timeout_ms`).
double SecondsUntilServing(int port, const std::string& request, const std::string& expected,
                           int timeout_ms) {
  const long long start = NowMs();
  const bool serving =
      WaitUntil([&] { return Exchange(port, request, "127.0.0.9", 2000) == expected; }, timeout_ms);
  return serving ? static_cast<double>(NowMs() - start) / 1000 : -1;
}

TEST(FloodTest, FloodsBeyondTheLimitsOfAnUnprivilegedUserLeaveItAliveAndIdle) {
  uid_t uid;
  gid_t gid;
  std::string user;
  if (::geteuid() != 0 || !TestUser(&uid, &gid, &user)) {
    GTEST_SKIP() << "needs root and the user " << user << " (scripts/reliability/test-user.sh)";
  }
  if (!UserMayRun(uid, gid, ZELT_BINARY)) {
    GTEST_SKIP() << user << " may not run " << ZELT_BINARY
                 << ": a directory above it is closed to other users";
  }
  if (kSanitizerBuild) {
    // The sanitizer runtime needs what the floods take away: it checks
    // memory through a pipe (with no descriptor left it reports every
    // checked object as invalid) and starts a thread for the leak check at
    // exit (with no thread left it fails). Its reports here would be about
    // itself.
    GTEST_SKIP() << "a sanitizer's runtime cannot work without descriptors and threads";
  }
  constexpr int kLimit = 256;  // processes and threads of the user; descriptors
  ASSERT_GE(RaiseDescriptorLimit(4000), 3 * kLimit);
  const std::string page = "HTTP/1.0 200 OK\r\n\r\nserved";
  TestOrigin origin(TestOrigin::Fixed(page));
  const std::string request = ProxyRequest("GET", origin.port(), "/again");

  // Descriptors run out first: each idle client holds one descriptor and
  // one thread, and the process holds more descriptors than threads at rest.
  {
    ZeltProcess zelt;
    const int port = StartLimited(&zelt, uid, gid, kLimit);
    ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
    ASSERT_EQ(Exchange(port, request), page);

    double cpu_share = -1;
    int peak_fds = 0;
    {
      IdleClientFlood flood(port, 3 * kLimit);
      // Exhausted: the proxy holds (nearly) every descriptor it may.
      ASSERT_TRUE(WaitUntil([&] { return ReadUsage(zelt.pid()).fds >= kLimit - 2; }, 20000))
          << ReadUsage(zelt.pid()).fds << " descriptors\n"
          << zelt.Stderr();
      const int seconds = Scaled(4, 20);
      const ProcessUsage before = ReadUsage(zelt.pid());
      const long long start = NowMs();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const ProcessUsage after = ReadUsage(zelt.pid());
      cpu_share =
          (after.cpu_seconds - before.cpu_seconds) / (static_cast<double>(NowMs() - start) / 1000);
      peak_fds = after.fds;
      ASSERT_TRUE(after.alive) << zelt.Stderr();
    }
    const double back = SecondsUntilServing(port, request, page, 60000);
    RecordFigure("limits.descriptors_held", peak_fds, "", std::to_string(kLimit) + " allowed");
    RecordFigure("limits.cpu_while_descriptors_exhausted", 100 * cpu_share, "% of a core", "< 10");
    RecordFigure("limits.serving_again_after_descriptor_flood", back, "s", "<= 35");
    EXPECT_TRUE(zelt.Running()) << zelt.Stderr();
    // An accept loop that spins on the refused descriptor takes a whole
    // core when it can get one; the short run only looks for that, as its
    // share shrinks on a busy machine and grows on a slow one. The goal is
    // held in the long run, where sanitizers, which add their own work to
    // every failed call, are not.
    EXPECT_LT(cpu_share, 0.5);
    if (LongRun() && !kSanitizerBuild) {
      EXPECT_LT(cpu_share, 0.10);
    }
    EXPECT_GE(back, 0);
    if (LongRun()) {
      EXPECT_LE(back, 35);
    }
    // The flood's connections still queued are taken and closed one by one
    // (silent ones only a second after they came). Stopping writes the
    // settings file, which needs a descriptor: an operator stops once the
    // flood has passed, and so does this test.
    EXPECT_TRUE(WaitUntil([&] { return ReadUsage(zelt.pid()).fds < kLimit / 2; }, 30000))
        << ReadUsage(zelt.pid()).fds << " descriptors";
    EXPECT_EQ(zelt.Stop(), 0) << zelt.Stderr();
  }

  // Threads run out first: another process of the same user holds most of
  // the user's allowance, so the proxy cannot start a thread per client.
  {
    ThreadBallast ballast(uid, gid, kLimit - 64);
    ASSERT_TRUE(ballast.ok());
    ZeltProcess zelt;
    const int port = StartLimited(&zelt, uid, gid, kLimit);
    ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
    int peak_threads = 0;
    {
      IdleClientFlood flood(port, kLimit);
      const long long end = NowMs() + Scaled(4000, 20000);
      while (NowMs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const ProcessUsage usage = ReadUsage(zelt.pid());
        ASSERT_TRUE(usage.alive) << zelt.Stderr();
        peak_threads = std::max(peak_threads, usage.threads);
      }
    }
    const double back = SecondsUntilServing(port, request, page, 60000);
    RecordFigure("limits.threads_held_beside_ballast", peak_threads, "",
                 std::to_string(kLimit) + " allowed, " + std::to_string(kLimit - 64) +
                     " taken by another process");
    RecordFigure("limits.serving_again_after_thread_flood", back, "s", "<= 35");
    EXPECT_TRUE(zelt.Running()) << zelt.Stderr();
    EXPECT_GE(back, 0);
    if (LongRun()) {
      EXPECT_LE(back, 35);
    }
    EXPECT_EQ(zelt.Stop(), 0) << zelt.Stderr();
  }
}

}  // namespace
}  // namespace zelt::test
