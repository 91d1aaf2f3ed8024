#pragma once
// The proxy's TCP front end: the listener ServerSocket1 and its client
// threads.
//
// Threads: one accept thread per active listener, and any number of client
// threads. Up to ThreadCacheSize (10) client threads are kept for reuse;
// there is no limit on busy ones. A client thread serves one connection at
// a time (one request, then the connection is closed), then either takes
// the next one or ends. The listener owns every client thread object: one
// whose thread has ended waits in its list of ended threads until the
// accept thread frees it (when it starts the next one) or Deactivate does.
// The threads themselves run detached: the process ends without stopping
// the listener (its exit does not wait for client threads), and no thread
// is then left ended but unjoined.
//
// An idle client thread takes its next connection straight from the
// listening socket: the kernel wakes exactly one of the threads blocked in
// accept, so a connection reaches the thread that serves it with one wake-up
// instead of two (the accept thread's, then the hand-off's). A kept thread
// waits there as long as it takes; another waits LingerMs, then ends. The
// accept thread steps in only while no client thread is idle: it accepts and
// starts a new thread for the connection, the first ten of which are kept.
//
// Shared: the lists of live and ended client threads, guarded by the
// listener's list_mu_; the count of kept threads blocked in accept, an
// atomic the accept thread sleeps on. The main thread activates and
// deactivates the listener; deactivation waits until every client thread
// has left, which is its last touch of the listener or of its own object.

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "net/linger_closer.h"
#include "net/socket_layer.h"

namespace zelt {

class TServerSocket;

// A client thread of the listener, owned by it: serves the connection it
// was started for, then takes further ones until it is told to stop, a
// failure escapes, or (a thread beyond the kept ones) none comes in time.
class TServerClientThread {
 public:
  TServerClientThread(TServerSocket* server, TServerClientWinSocket* connection);
  virtual ~TServerClientThread() = default;
  TServerClientThread(const TServerClientThread&) = delete;
  TServerClientThread& operator=(const TServerClientThread&) = delete;

 protected:
  // Serves the current connection; the thread closes it afterwards. A
  // failure that escapes ends the thread and is shown to the operator.
  virtual void ServeConnection(TServerClientWinSocket* connection) = 0;

 private:
  friend class TServerSocket;
  static void* ThreadMain(void* self);
  void Run();

  TServerSocket* const server_;  // owns this thread
  // The fields below are guarded by server_->list_mu_.
  TServerClientWinSocket* connection_ = nullptr;  // owned while set
  bool keep_for_reuse_ = false;
  // Read by ServeConnection without the lock.
  std::atomic<bool> stop_requested_{false};

 protected:
  bool StopRequested() const { return stop_requested_.load(std::memory_order_acquire); }
  TServerSocket* server() const { return server_; }
};

// The client thread of the proxy: waits up to RequestWaitMs (10000 ms) for
// the request, runs HandleRequest, and closes the connection.
class TProxyClientThread : public TServerClientThread {
 public:
  using TServerClientThread::TServerClientThread;

 protected:
  void ServeConnection(TServerClientWinSocket* connection) override;
};

// What a client thread runs for a connection that has data: the stream
// (time-out 20000 ms) and the client's dotted address.
using ConnectionHandler = void (*)(TWinSocketStream& client, const std::string& client_address);

class TServerSocket {
 public:
  TServerSocket() = default;
  ~TServerSocket();
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;

  int32_t Port = 3128;              // taken modulo 65536 at activation
  std::string Address = "0.0.0.0";  // the IPv4 address to listen on; 0.0.0.0: every interface
  // The proxy's request handling unless set otherwise before activation.
  ConnectionHandler Handler = nullptr;
  // The queue of connections the kernel completes before we accept them.
  // A LAN proxy sees bursts: a browser opens a handful of connections per
  // page, many browsers at once. With a queue of 5, a burst beyond it waits
  // for the client's SYN retransmission (1 s, then 3 s, ...), so the queue
  // is as long as the system allows (net.core.somaxconn caps it).
  static constexpr int kBacklog = SOMAXCONN;
  static constexpr int kDefaultThreadCacheSize = 10;
  // Stack of a client thread: enough for request handling with its 10000-
  // byte buffer, small enough for thousands of connections at once.
  static constexpr size_t kClientStackBytes = 256 * 1024;
  // A thread beyond the kept ones serves the connections that come within
  // this long of its last one before it ends. Under a steady load of more
  // clients than kept threads this spares a thread start per connection;
  // once the load is gone, the count is back to the kept ones a second later.
  static constexpr int kLingerMs = 1000;
  // A client that says nothing for this long after connecting is dropped
  // unanswered.
  static constexpr int kRequestWaitMs = 10000;

  // The two waits above, in milliseconds. Set before Activate, and to other
  // values only by tests, so that they see a thread leave or a silent client
  // dropped without waiting seconds for it.
  int32_t LingerMs = kLingerMs;
  int32_t RequestWaitMs = kRequestWaitMs;

  // Binds 0.0.0.0:Port, listens and starts the accept thread. Throws
  // SocketError ("Can't create new socket" or "Windows socket error: ...,
  // on API 'bind'/'listen'"); the listener then stays inactive.
  void Activate();

  // Stops accepting, ends every client thread (a busy one finishes its
  // request first) and closes every connection. Main thread only.
  void Deactivate();

  bool Active() const { return listen_fd_ >= 0; }
  // The port actually bound (useful when Port is 0).
  int BoundPort() const { return bound_port_; }

  // Live client threads, busy or idle; and how many of them are kept.
  int WorkerCount();
  int KeptCount();

 private:
  friend class TServerClientThread;
  static void* AcceptMain(void* self);
  void AcceptLoop();
  // A client thread's wait for its next connection: as long as it takes for
  // a kept thread, at most LingerMs for another. Null when none came, once
  // the listener stops, or when the thread is told to.
  TServerClientWinSocket* AcceptNext(TServerClientThread* thread, bool kept);
  // Accepts one connection, retrying after signals and backing off when the
  // system is out of descriptors or memory. Null once the listener stops, or
  // with *timed_out set after LingerMs without a connection.
  TServerClientWinSocket* AcceptOne(bool* timed_out);
  // Starts a client thread for `connection` (owned from here on); drops the
  // connection when no thread can be started. Accept thread only.
  void Dispatch(TServerClientWinSocket* connection);
  bool StartThread(TServerClientThread* thread);
  // A client thread's last step: moves it from the live list to the ended
  // one, under list_mu_. It touches nothing of the listener or of its own
  // object afterwards.
  void Leave(TServerClientThread* thread);
  // Frees every client thread object whose thread has left.
  void ReapEnded();

  int listen_fd_ = -1;
  // Finishes the closes of the connections served here; made when the
  // socket opens, ended after every client thread has left.
  std::unique_ptr<LingerCloser> closer_;
  int bound_port_ = 0;
  pthread_t accept_thread_{};
  std::atomic<bool> stopping_{false};
  // Kept threads blocked in accept. The accept thread sleeps on gate_ while
  // it is above zero; the thread that brings it to zero, and Deactivate,
  // wake it under gate_mu_, so that no wake-up falls between its check and
  // its sleep.
  std::atomic<int> accepting_{0};
  Mutex gate_mu_;  // guards nothing but the accept thread's sleep on gate_
  std::condition_variable_any gate_;

  // Guards both lists of client threads and the per-thread fields of every
  // one (each accepted connection is held by exactly one thread, so the
  // live list also reaches every open connection). Never held across a
  // blocking call.
  Mutex list_mu_;
  std::vector<std::unique_ptr<TServerClientThread>> workers_ ZELT_GUARDED_BY(list_mu_);
  // Threads that have left, their objects not freed yet.
  std::vector<std::unique_ptr<TServerClientThread>> ended_ ZELT_GUARDED_BY(list_mu_);
  // Signalled under list_mu_ whenever a thread leaves the live list.
  std::condition_variable_any worker_left_;
  int thread_cache_size_ ZELT_GUARDED_BY(list_mu_) = kDefaultThreadCacheSize;
};

}  // namespace zelt
