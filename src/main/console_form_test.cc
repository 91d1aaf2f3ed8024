/*
 * Tests the console status line: the text StatusLine builds, where FitStatusLine cuts it for a
 * terminal width, and what ShowTimerTimer writes to stdout and stderr once CapturedOutput has
 * swapped them for pipes. Fixture tests start from ResetCounters and Caching 1, and afterwards
 * clear the operator sink that a ConsoleForm drawing to a terminal installs.
 */
#include "main/console_form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/operator_message.h"
#include "core/server_state.h"

namespace zelt {
namespace {

TEST(StatusLineTest, WhatTheWindowWouldShow) {
  StatusValues values;
  EXPECT_EQ(StatusLine(values), "threads 0 | requests 0 | external 0 B 0% | internal 0 B 0%");
  // The aggregate follows StatusValues' field order: threads, requests, external bytes and load,
  // client bytes and load, sql_mode, then the pool's created and free counts.
  values = {2, 17, 5120, 40, 6144, 100, false, {9, 4}};
  EXPECT_EQ(StatusLine(values),
            "threads 2 | requests 17 | external 5120 B 40% | internal 6144 B 100%");
  values.sql_mode = true;
  EXPECT_EQ(StatusLine(values),
            "threads 2 | requests 17 | external 5120 B 40% | internal 6144 B 100%"
            " | db 9 created, 4 free");
}

TEST(StatusLineTest, FitsANarrowTerminal) {
  const std::string line = "threads 2 | requests 17";
  EXPECT_EQ(FitStatusLine(line, 0), line);  // width not known
  EXPECT_EQ(FitStatusLine(line, 80), line);
  EXPECT_EQ(FitStatusLine(line, 24), line);  // one column left for the cursor
  // The line is 23 characters, so width 23 keeps 22 and drops the last digit of 17.
  EXPECT_EQ(FitStatusLine(line, 23), "threads 2 | requests 1");
  EXPECT_EQ(FitStatusLine(line, 10), "threads 2");
}

// Points a standard descriptor at a pipe for the life of the object and
// hands back what was written there.
class CapturedOutput {
 public:
  explicit CapturedOutput(int fd) : fd_(fd), saved_(::dup(fd)) {
    int ends[2];
    // On failure read_end_ stays -1 and the descriptor is left as it was; the pipe is non-blocking
    // so Take returns once it is empty instead of waiting.
    if (::pipe2(ends, O_NONBLOCK) != 0) return;
    read_end_ = ends[0];
    ::dup2(ends[1], fd_);
    ::close(ends[1]);
  }
  ~CapturedOutput() {
    Restore();
    if (read_end_ >= 0) ::close(read_end_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Restoring before the assertions lets gtest's output reach the real descriptor; saved_ becomes
  // -1 so the destructor does not restore a second time.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  // Everything written so far (the pipe holds far more than a test writes).
  std::string Take() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  const int fd_;
  int saved_;
  int read_end_ = -1;
};

class ConsoleFormTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetCounters();
    ServerState.Caching = 1;
  }
  void TearDown() override { SetOperatorSink(nullptr); }
};

TEST_F(ConsoleFormTest, StatusLineRedrawnInPlaceOnATerminal) {
  CapturedOutput out(STDOUT_FILENO);
  CapturedOutput err(STDERR_FILENO);
  ConsoleForm form(nullptr, /*status_to_terminal=*/true);

  ServerState.ActiveThreads = 1;
  ServerState.RequestCount = 3;
  ServerState.ExternalBytes = 1000;
  ServerState.ClientBytes = 1200;
  form.ShowTimerTimer();
  const std::string first = out.Take();

  ServerState.ExternalBytes = 1250;
  ServerState.ClientBytes = 1200;
  form.ShowTimerTimer();
  const std::string second = out.Take();

  // A client thread's failure wipes the line before it is written, then the
  // next tick draws the line again below it.
  std::thread([] { ShowOperatorMessage("Read error 104, Connection reset by peer"); }).join();
  const std::string wiped = out.Take();
  const std::string message = err.Take();
  form.ShowTimerTimer();
  const std::string redrawn = out.Take();
  out.Restore();
  err.Restore();

  // First tick: growth 1000 from a previous of 0 sets the peak, so 100%. Second: 250 of peak 1000
  // is 25%, while client growth 0 is 0%. After the wipe, no growth at all gives 0%.
  EXPECT_EQ(first, "\rthreads 1 | requests 3 | external 1000 B 100% | internal 1200 B 100%\x1b[K");
  EXPECT_EQ(second, "\rthreads 1 | requests 3 | external 1250 B 25% | internal 1200 B 0%\x1b[K");
  // Only the erase sequence goes to stdout; the message text itself goes to stderr.
  EXPECT_EQ(wiped, "\r\x1b[K");
  EXPECT_EQ(message, "Read error 104, Connection reset by peer\n");
  EXPECT_EQ(redrawn, "\rthreads 1 | requests 3 | external 1250 B 0% | internal 1200 B 0%\x1b[K");
}

TEST_F(ConsoleFormTest, NothingPrintedWithoutATerminal) {
  CapturedOutput out(STDOUT_FILENO);
  ConsoleForm form(nullptr, /*status_to_terminal=*/false);
  ServerState.ExternalBytes = 400;
  const StatusValues values = form.ShowTimerTimer();
  const std::string printed = out.Take();
  out.Restore();
  EXPECT_EQ(printed, "");
  // The load values still move, as they would in the window.
  EXPECT_EQ(values.external_load, 100);
  // Both equal 400 because the first growth is counted from a previous of 0.
  EXPECT_EQ(ServerState.ExternalPeak, 400);
  EXPECT_EQ(ServerState.ExternalPrevious, 400);
}

TEST_F(ConsoleFormTest, PoolCountsOnlyInSqlMode) {
  ConsoleForm form([] { return PoolCounts{32, 30}; }, /*status_to_terminal=*/false);
  // A source is given, but Caching 1 from SetUp keeps sql_mode false and the pool unread.
  EXPECT_FALSE(form.ShowTimerTimer().sql_mode);
  ServerState.Caching = 2;
  const StatusValues values = form.ShowTimerTimer();
  EXPECT_TRUE(values.sql_mode);
  EXPECT_EQ(values.pool.created, 32);
  EXPECT_EQ(values.pool.free, 30);
}

}  // namespace
}  // namespace zelt
