/*
 * Tests the client traffic table through its public calls only: records gathered per address in
 * slot order, 32-bit wrapping of the byte counts, refusal of a 513th address, the empty address,
 * and indivisible updates under concurrent writers and a reader. Each test installs a fake clock,
 * so Started and LastAccess take known values. The table is cleared before and after each test
 * because it is process-wide and would otherwise carry records from one test into the next.
 */
#include "access/client_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/date_time.h"

namespace zelt {
namespace {

// The value FakeClock returns; tests move it between calls to tell Started apart from LastAccess.
double fake_now = 1000.0;
double FakeClock() { return fake_now; }

class ClientTableTest : public ::testing::Test {
 protected:
  // The clock goes in before any recording, so every Started and LastAccess a test makes reads
  // fake_now.
  void SetUp() override {
    SetClockForTest(&FakeClock);
    fake_now = 1000.0;
    ClearClientTable();
  }
  // The real clock is restored last, so no later test reads this fixture's time.
  void TearDown() override {
    ClearClientTable();
    SetClockForTest(nullptr);
  }
};

TEST_F(ClientTableTest, RecordsPerAddressInSlotOrder) {
  EXPECT_EQ(CountClients(), 0);
  EXPECT_TRUE(ClientTableSnapshot().empty());
  RecordClientTraffic("127.0.0.7", 100, 2000);
  fake_now = 1001.5;
  RecordClientTraffic("127.0.0.8", 50, 0);
  RecordClientTraffic("127.0.0.7", 10, 5);

  const std::vector<TClientItem> rows = ClientTableSnapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(CountClients(), 2);
  EXPECT_EQ(rows[0].Host, "127.0.0.7");
  EXPECT_EQ(rows[0].Received, 110u);
  EXPECT_EQ(rows[0].Sent, 2005u);
  EXPECT_EQ(rows[0].Started, 1000.0);
  EXPECT_EQ(rows[0].LastAccess, 1001.5);
  EXPECT_EQ(rows[1].Host, "127.0.0.8");
  EXPECT_EQ(rows[1].Received, 50u);
  EXPECT_EQ(rows[1].Started, 1001.5);

  ClearClientTable();
  EXPECT_EQ(CountClients(), 0);
  RecordClientTraffic("127.0.0.9", 1, 1);  // a cleared slot starts from zero
  EXPECT_EQ(ClientTableSnapshot()[0].Received, 1u);
}

TEST_F(ClientTableTest, CountsWrapAt32Bits) {
  // 4294967295 + 2 = 2^32 + 1 wraps to 1, and 4294967000 + 1000 = 4294968000, less 4294967296,
  // leaves 704.
  RecordClientTraffic("10.0.0.1", 4294967295u, 4294967000u);
  RecordClientTraffic("10.0.0.1", 2, 1000);
  const TClientItem row = ClientTableSnapshot().at(0);
  EXPECT_EQ(row.Received, 1u);
  EXPECT_EQ(row.Sent, 704u);
}

TEST_F(ClientTableTest, The513thAddressIsNotRecorded) {
  // The addresses 10.0.0 to 10.0.511 fill all 512 slots in order.
  for (int i = 0; i < kClientSlots; ++i) RecordClientTraffic("10.0." + std::to_string(i), 1, 1);
  EXPECT_EQ(CountClients(), 512);
  RecordClientTraffic("10.9.9.9", 1, 1);
  RecordClientTraffic("10.0.511", 1, 1);  // a known address still counts
  const std::vector<TClientItem> rows = ClientTableSnapshot();
  ASSERT_EQ(rows.size(), 512u);
  EXPECT_EQ(rows[511].Host, "10.0.511");
  EXPECT_EQ(rows[511].Received, 2u);
  for (const TClientItem& row : rows) EXPECT_NE(row.Host, "10.9.9.9");
}

TEST_F(ClientTableTest, AnEmptyAddressRecordsNothing) {
  // The first slot takes the empty address and still looks free, so the 100 bytes go onto a record
  // that is never listed; the next address claims that slot and resets both counts to zero.
  RecordClientTraffic("", 100, 100);
  EXPECT_EQ(CountClients(), 0);
  RecordClientTraffic("10.0.0.1", 1, 2);  // claims the same slot from zero
  const TClientItem row = ClientTableSnapshot().at(0);
  EXPECT_EQ(row.Received, 1u);
  EXPECT_EQ(row.Sent, 2u);
}

// Writers add (2, 1) each time, so a whole record always has Received equal
// to twice Sent; a reader that saw half an update would find otherwise, and
// lost additions would show in the totals.
TEST_F(ClientTableTest, UpdatesAreIndivisibleTowardsWritersAndReaders) {
  // With the real clock, each whole record must have Started no later than LastAccess.
  SetClockForTest(nullptr);  // the threads read the clock at once
  constexpr int kThreads = 4, kCalls = 20000, kAddresses = 8;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::vector<TClientItem> rows = ClientTableSnapshot();
      for (const TClientItem& row : rows) {
        if (row.Received != 2 * row.Sent || row.Host.empty() || row.Started > row.LastAccess) {
          ++torn;
        }
      }
      // Slots are never freed during this test, so a later count can only be the same or larger; a
      // longer snapshot means the two calls disagreed.
      if (static_cast<int>(rows.size()) > CountClients()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        // (i + t) % 8 sends every thread over all eight addresses, so the threads compete both for
        // claiming slots and for updating them.
        RecordClientTraffic("192.168.1." + std::to_string((i + t) % kAddresses), 2, 1);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  const std::vector<TClientItem> rows = ClientTableSnapshot();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kAddresses));
  uint64_t sent = 0;
  for (const TClientItem& row : rows) sent += row.Sent;
  // Four threads each add 1 to Sent 20000 times, so the sum is 80000 unless some addition was
  // lost.
  EXPECT_EQ(sent, static_cast<uint64_t>(kThreads) * kCalls);
}

}  // namespace
}  // namespace zelt
