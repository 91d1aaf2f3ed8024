#include "proxy/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "core/operator_message.h"
#include "core/server_state.h"
#include "proxy/request_handler.h"

namespace zelt {
namespace {

constexpr int kClientStreamTimeoutMs = 20000;  // every read and write toward the client
// When accept fails for lack of descriptors or memory the connection stays
// queued; waiting this long before the next try keeps the loop off the CPU.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

}  // namespace

TServerClientThread::TServerClientThread(TServerSocket* server, TServerClientWinSocket* connection)
    : server_(server), connection_(connection) {}

void* TServerClientThread::ThreadMain(void* self) {
  static_cast<TServerClientThread*>(self)->Run();
  return nullptr;
}

void TServerClientThread::Run() {
  TServerClientWinSocket* connection;
  {
    MutexLock lock(&server_->list_mu_);
    connection = connection_;  // the one this thread was started for
  }
  for (;;) {
    std::string failure;
    bool failed = false;
    if (!StopRequested() && connection != nullptr) {
      try {
        ServeConnection(connection);
      } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
      } catch (...) {
        failed = true;
        failure = "Unknown failure in a client thread";
      }
    }

    bool leave, kept;
    {
      MutexLock lock(&server_->list_mu_);
      connection_ = nullptr;
      if (failed) keep_for_reuse_ = false;
      kept = keep_for_reuse_;
      leave = StopRequested() || failed;
    }
    delete connection;  // closes it, unanswered on the failure path
    // The thread goes on only once the operator has been told.
    if (failed && !StopRequested()) ShowOperatorMessage(failure);
    if (leave) break;
    connection = server_->AcceptNext(this, kept);
    if (connection == nullptr) break;
  }

  server_->Leave(this);
}

void TProxyClientThread::ServeConnection(TServerClientWinSocket* connection) {
  if (!connection->IsOpen()) return;
  ActiveThreadScope active;  // lowered again on every way out
  while (!StopRequested() && connection->IsOpen()) {
    TWinSocketStream stream(connection, kClientStreamTimeoutMs);
    if (stream.WaitReadable(server()->RequestWaitMs) && connection->IsOpen()) {
      const std::string address = connection->PeerAddress();
      if (server()->Handler != nullptr) {
        server()->Handler(stream, address);
      } else {
        HandleRequest(stream, address);
      }
    }
    connection->CloseConnection();
  }
}

TServerSocket::~TServerSocket() { Deactivate(); }

void TServerSocket::Activate() {
  if (Active()) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError("Can't create new socket");
  // Lets a restarted proxy bind while old connections sit in TIME_WAIT; a
  // port that another process listens on is still refused.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit it: every reply block goes out at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A connection is handed to accept once its request has arrived, so the
  // thread that takes it reads at once instead of going back to sleep until
  // the browser's first bytes come. One that stays silent is still accepted
  // after a second (and then given the usual ten to speak).
  const int defer_seconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  // How long a thread beyond the kept ones waits in accept for another
  // connection before it ends (the kept ones simply wait again).
  const timeval linger{LingerMs / 1000, (LingerMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, Address.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    throw SystemSocketError(EINVAL, "inet_pton");
  }
  address.sin_port = htons(static_cast<uint16_t>(static_cast<uint32_t>(Port) & 0xFFFF));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(fd);
    throw SystemSocketError(code, "bind");
  }
  if (::listen(fd, kBacklog) != 0) {
    const int code = errno;
    ::close(fd);
    throw SystemSocketError(code, "listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  bound_port_ = ntohs(address.sin_port);

  listen_fd_ = fd;
  stopping_.store(false);
  accepting_.store(0);
  closer_ = std::make_unique<LingerCloser>();
  if (pthread_create(&accept_thread_, nullptr, &TServerSocket::AcceptMain, this) != 0) {
    ::close(fd);
    listen_fd_ = -1;
    throw SocketError("Can't create new socket");
  }
}

void* TServerSocket::AcceptMain(void* self) {
  static_cast<TServerSocket*>(self)->AcceptLoop();
  return nullptr;
}

TServerClientWinSocket* TServerSocket::AcceptOne(bool* timed_out) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) return new TServerClientWinSocket(fd, peer, closer_.get());
    if (stopping_.load(std::memory_order_acquire)) return nullptr;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // LingerMs without a connection
      *timed_out = true;
      return nullptr;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(kAcceptBackoff);
    }
    // Any other failure concerns that one connection (it was reset while
    // queued, say): it is ignored.
  }
}

void TServerSocket::AcceptLoop() {
  while (!stopping_.load(std::memory_order_acquire)) {
    // While a client thread is idle it takes the next connection itself.
    if (accepting_.load(std::memory_order_acquire) > 0) {
      std::unique_lock<Mutex> lock(gate_mu_);
      gate_.wait(lock, [this] {
        return stopping_.load(std::memory_order_acquire) ||
               accepting_.load(std::memory_order_acquire) == 0;
      });
      continue;
    }
    pollfd entry{listen_fd_, POLLIN, 0};
    if (::poll(&entry, 1, -1) <= 0) continue;  // a signal
    if (stopping_.load(std::memory_order_acquire)) break;
    // A client thread that became idle meanwhile is being woken for this
    // connection. If one takes it after this check, the accept below waits
    // for the next connection, which is then served by a new thread.
    if (accepting_.load(std::memory_order_acquire) > 0) continue;
    bool timed_out = false;
    TServerClientWinSocket* connection = AcceptOne(&timed_out);
    if (timed_out) continue;
    if (connection == nullptr) break;
    Dispatch(connection);
  }
}

TServerClientWinSocket* TServerSocket::AcceptNext(TServerClientThread* thread, bool kept) {
  TServerClientWinSocket* connection = nullptr;
  bool timed_out = true;
  while (connection == nullptr && timed_out) {
    if (stopping_.load(std::memory_order_acquire)) return nullptr;
    accepting_.fetch_add(1, std::memory_order_acq_rel);
    timed_out = false;
    connection = AcceptOne(&timed_out);
    // The last idle thread is now busy: the accept thread takes over.
    if (accepting_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      MutexLock lock(&gate_mu_);
      gate_.notify_one();
    }
    if (!kept) break;  // a thread beyond the kept ones waits once
  }
  if (connection == nullptr) return nullptr;
  MutexLock lock(&list_mu_);
  // Shutdown closes whatever connection a thread holds; a thread told to
  // stop while it was accepting serves nothing (Run checks the flag).
  thread->connection_ = connection;
  return connection;
}

void TServerSocket::Dispatch(TServerClientWinSocket* connection) {
  // The objects of the threads that ended since the last connection go
  // here, off the client threads' path.
  ReapEnded();
  TServerClientThread* fresh;
  {
    MutexLock lock(&list_mu_);
    // A freshly accepted connection is open: it always gets a proxy thread.
    workers_.push_back(std::make_unique<TProxyClientThread>(this, connection));
    fresh = workers_.back().get();
    fresh->keep_for_reuse_ = static_cast<int>(workers_.size()) <= thread_cache_size_;
  }
  // Started outside the lock: the other client threads need it to finish
  // their connections. Once started, the thread may leave at any moment,
  // but its object stays until this thread or Deactivate frees it.
  if (StartThread(fresh)) return;
  // Out of threads or memory: this connection is dropped, the server goes on.
  std::unique_ptr<TServerClientThread> unstarted;
  {
    MutexLock lock(&list_mu_);
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [&](const auto& worker) { return worker.get() == fresh; });
    unstarted = std::move(*it);
    workers_.erase(it);
    fresh->connection_ = nullptr;
  }
  delete connection;
}

bool TServerSocket::StartThread(TServerClientThread* thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kClientStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  const bool started =
      pthread_create(&handle, &attributes, &TServerClientThread::ThreadMain, thread) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

void TServerSocket::Leave(TServerClientThread* thread) {
  MutexLock lock(&list_mu_);
  auto it = std::find_if(workers_.begin(), workers_.end(),
                         [&](const auto& worker) { return worker.get() == thread; });
  ended_.push_back(std::move(*it));
  workers_.erase(it);
  worker_left_.notify_all();
}

void TServerSocket::ReapEnded() {
  std::vector<std::unique_ptr<TServerClientThread>> ended;
  {
    // Taking the lock orders this after each one's Leave, its last touch.
    MutexLock lock(&list_mu_);
    ended.swap(ended_);
  }
}

int TServerSocket::WorkerCount() {
  MutexLock lock(&list_mu_);
  return static_cast<int>(workers_.size());
}

int TServerSocket::KeptCount() {
  MutexLock lock(&list_mu_);
  int kept = 0;
  for (const auto& thread : workers_) kept += thread->keep_for_reuse_ ? 1 : 0;
  return kept;
}

void TServerSocket::Deactivate() {
  if (!Active()) return;
  // Accepting stops first, so that no new client thread joins the list
  // while it is being emptied. shutdown() wakes every blocked accept and the
  // accept thread's poll; the gate wakes it when it sleeps.
  stopping_.store(true, std::memory_order_release);
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    MutexLock lock(&gate_mu_);
    gate_.notify_all();
  }
  pthread_join(accept_thread_, nullptr);

  int saved_cache_size;
  {
    MutexLock lock(&list_mu_);
    saved_cache_size = thread_cache_size_;
    thread_cache_size_ = 0;
  }
  {
    // Every live thread is told at once; each then finishes on its own, and
    // its Leave, under this lock, is the last it does with the listener.
    // A thread that takes a connection after this serves nothing (Run looks
    // at the flag first).
    MutexLock lock(&list_mu_);
    for (const auto& thread : workers_) {
      thread->stop_requested_.store(true, std::memory_order_release);
      // Closed under the list lock: the thread cannot free the connection
      // meanwhile. A read in progress on it returns first.
      if (thread->connection_ != nullptr) thread->connection_->Abort();
    }
    while (!workers_.empty()) worker_left_.wait(list_mu_);
  }
  ReapEnded();
  // Closed only now: until every kept thread has left, one may still call
  // accept on it, and a reused descriptor number would be another file.
  ::close(listen_fd_);
  listen_fd_ = -1;
  closer_.reset();  // no connection of this listener is left to use it
  {
    MutexLock lock(&list_mu_);
    thread_cache_size_ = saved_cache_size;
  }
}

}  // namespace zelt
