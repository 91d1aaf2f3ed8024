#pragma once
// A flood of idle clients for the reliability tests: `count` connections
// to 127.0.0.1:port that send nothing and, as the proxy closes each one
// (after its wait for a request), open a new one in its place. One thread
// drives them all with non-blocking sockets, so thousands cost no threads
// here. The sources rotate over 127.0.2.1 to 127.0.2.8.
//
// New connections are opened at most `opens_per_second`, a steady stream
// rather than one burst of handshakes. A connection the proxy has not
// closed after `lost_after_ms` (longer than its wait for a request) is
// taken for one whose handshake the kernel completed (SYN cookies) without
// a place in the accept queue, so the proxy never had it: it is closed,
// counted as lost, and replaced.

#include <atomic>
#include <thread>

namespace zelt::test {

class IdleClientFlood {
 public:
  IdleClientFlood(int port, int count, int opens_per_second = 500, int lost_after_ms = 15000);
  ~IdleClientFlood();  // Stop()
  IdleClientFlood(const IdleClientFlood&) = delete;
  IdleClientFlood& operator=(const IdleClientFlood&) = delete;

  // Closes every connection and ends the thread.
  void Stop();

  // Connections open now (connected or still connecting).
  int open() const { return open_.load(); }
  // Connections that completed, and those the proxy closed (or reset).
  long connected() const { return connected_.load(); }
  long closed_by_server() const { return closed_by_server_.load(); }
  // Connection attempts that failed (refused, reset, no descriptor).
  long failed() const { return failed_.load(); }
  // Connections that the proxy never served (see above).
  long lost() const { return lost_.load(); }

 private:
  void Run();

  const int port_;
  const int count_;
  const int opens_per_second_;
  const int lost_after_ms_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<long> connected_{0};
  std::atomic<long> closed_by_server_{0};
  std::atomic<long> failed_{0};
  std::atomic<long> lost_{0};
  std::thread thread_;
};

}  // namespace zelt::test
