#pragma once
// The end of closing a client connection once its reply is out: what the
// client still sends (the rest of a long request, a body, a pipelined next
// request) is read and dropped until the client closes or kLingerMs pass,
// and only then is the socket closed. Closing with unread bytes would make
// Linux send a reset, and the client could lose the end of the answer.
//
// One thread does this for every connection with epoll, so that a client
// thread is free for its next connection as soon as its reply is out,
// instead of waiting a round trip for the client's close. The listener owns
// the closer and lends it to each connection it accepts; it is destroyed
// only after every client thread has ended.
//
// Threads: the client threads call Adopt; the closer's own thread waits on
// epoll and finishes the closes. mu_ guards the table of connections held.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "core/mutex.h"

namespace zelt {

class LingerCloser {
 public:
  // Starts the thread. When it cannot (no thread, no epoll), Adopt always
  // says no and the connections linger on their own threads.
  LingerCloser();
  // Stops the thread and closes every connection still held.
  ~LingerCloser();
  LingerCloser(const LingerCloser&) = delete;
  LingerCloser& operator=(const LingerCloser&) = delete;

  // Takes ownership of `fd`, a client socket whose sending side is shut
  // down, to close once the client has closed or at `deadline_ms` (on
  // net_internal::MonotonicMs). False when the closer cannot take it: not
  // running, or holding a quarter of the process's descriptors already;
  // the caller then lingers itself.
  bool Adopt(int fd, int64_t deadline_ms);

  static constexpr int kLingerMs = 1000;

 private:
  struct Expiry {
    int64_t deadline_ms;
    int fd;
    uint32_t sequence;
  };

  static void* Main(void* self);
  void Loop();
  // Closes `fd` if it is still the connection registered as `sequence`.
  void Finish(int fd, uint32_t sequence) ZELT_REQUIRES(mu_);

  int epoll_fd_ = -1;  // set before the thread starts, closed after it ends
  int wake_fd_ = -1;   // an eventfd that ends the thread's wait at shutdown
  pthread_t thread_{};
  bool running_ = false;
  std::atomic<bool> stopping_{false};

  // Guards the table of held connections; never held across a wait.
  Mutex mu_;
  uint32_t sequence_ ZELT_GUARDED_BY(mu_) = 0;
  std::unordered_map<int, uint32_t> pending_ ZELT_GUARDED_BY(mu_);  // fd -> sequence
  // One thread closes for all: on a machine saturated by busy client
  // threads it can fall behind, and every connection it holds is a
  // descriptor. Past a share of the descriptors the client threads linger
  // themselves, which slows them down and lets it catch up, instead of the
  // proxy running out of descriptors for its servers.
  size_t max_pending_ ZELT_GUARDED_BY(mu_) = 4096;
  std::deque<Expiry> expiries_ ZELT_GUARDED_BY(mu_);  // in deadline order
};

}  // namespace zelt
