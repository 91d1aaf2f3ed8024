#include "proxy/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "core/operator_message.h"
#include "core/server_state.h"
#include "proxy/request_handler.h"

namespace zelt {
namespace {

constexpr int kRequestWaitMs = 10000;     // a silent client is dropped after this
constexpr int kClientStreamTimeoutMs = 20000;  // every read and write toward the client
// When accept fails for lack of descriptors or memory the connection stays
// queued; waiting this long before the next try keeps the loop off the CPU.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// The listener's choice of thread for a new connection: a proxy thread for
// an open connection, a base thread that serves nothing for one that has
// already closed.
TServerClientThread* ServerSocket1GetThread(TServerSocket* server,
                                            TServerClientWinSocket* connection) {
  if (!connection->IsOpen()) return new TServerClientThread(server, connection);
  return new TProxyClientThread(server, connection);
}

}  // namespace

TServerClientThread::TServerClientThread(TServerSocket* server, TServerClientWinSocket* connection)
    : server_(server), connection_(connection), wake_(true) {}

void TServerClientThread::ServeConnection(TServerClientWinSocket*) {}

void* TServerClientThread::ThreadMain(void* self) {
  static_cast<TServerClientThread*>(self)->Run();
  return nullptr;
}

void TServerClientThread::Run() {
  Mutex& mu = server_->list_mu_;
  for (;;) {
    TServerClientWinSocket* connection;
    {
      std::unique_lock<Mutex> lock(mu);
      idle_ = connection_ == nullptr;
      wake_event_.wait(lock, [this] { return wake_; });
      wake_ = false;
      idle_ = false;
      connection = connection_;
    }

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

    bool leave;
    {
      MutexLock lock(&server_->list_mu_);  // the analysis sees this name, not `mu`
      connection_ = nullptr;
      if (failed) keep_for_reuse_ = false;
      leave = StopRequested() || !keep_for_reuse_;
    }
    delete connection;  // closes it, unanswered on the failure path
    // The thread goes on only once the operator has been told.
    if (failed && !StopRequested()) ShowOperatorMessage(failure);
    if (leave) break;
  }

  bool free_self;
  server_->Leave(this, &free_self);
  if (free_self) delete this;
}

void TProxyClientThread::ServeConnection(TServerClientWinSocket* connection) {
  if (!connection->IsOpen()) return;
  ActiveThreadScope active;  // lowered again on every way out
  while (!StopRequested() && connection->IsOpen()) {
    TWinSocketStream stream(connection, kClientStreamTimeoutMs);
    if (stream.WaitReadable(kRequestWaitMs) && connection->IsOpen()) {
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
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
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
  TServerClientWinSocket::PrepareCloser();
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

void TServerSocket::AcceptLoop() {
  while (!stopping_.load(std::memory_order_acquire)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load(std::memory_order_acquire)) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;  // a failed accept is ignored
    }
    Dispatch(new TServerClientWinSocket(fd));
  }
}

void TServerSocket::Dispatch(TServerClientWinSocket* connection) {
  TServerClientThread* idle = nullptr;
  TServerClientThread* fresh = nullptr;
  {
    MutexLock lock(&list_mu_);
    for (TServerClientThread* thread : workers_) {
      if (thread->idle_ && thread->keep_for_reuse_ && thread->connection_ == nullptr) {
        thread->connection_ = connection;
        thread->idle_ = false;
        thread->wake_ = true;
        idle = thread;
        break;
      }
    }
    if (idle == nullptr) {
      fresh = ServerSocket1GetThread(this, connection);
      workers_.push_back(fresh);
      fresh->keep_for_reuse_ = static_cast<int>(workers_.size()) <= thread_cache_size_;
    }
  }
  // Woken and created outside the lock: the thread's first act is to take
  // it, and the other client threads need it to finish their connections.
  if (idle != nullptr) {
    idle->wake_event_.notify_one();
    return;
  }
  pthread_t handle;
  if (StartThread(fresh, &handle)) {
    // The thread may already have served its connection and freed itself:
    // only one still in the list gets its handle (shutdown joins by it).
    MutexLock lock(&list_mu_);
    if (std::find(workers_.begin(), workers_.end(), fresh) != workers_.end()) {
      fresh->handle_ = handle;
    }
    return;
  }
  // Out of threads or memory: this connection is dropped, the server goes on.
  {
    MutexLock lock(&list_mu_);
    std::erase(workers_, fresh);
  }
  delete fresh;
  delete connection;
}

bool TServerSocket::StartThread(TServerClientThread* thread, pthread_t* handle) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kClientStackBytes);
  const bool started =
      pthread_create(handle, &attributes, &TServerClientThread::ThreadMain, thread) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

void TServerSocket::Leave(TServerClientThread* thread, bool* free_self) {
  MutexLock lock(&list_mu_);
  std::erase(workers_, thread);
  *free_self = thread->free_on_terminate_;
  // A thread that frees itself is never joined; shutdown joins the others.
  if (*free_self) pthread_detach(pthread_self());
}

int TServerSocket::WorkerCount() {
  MutexLock lock(&list_mu_);
  return static_cast<int>(workers_.size());
}

int TServerSocket::KeptCount() {
  MutexLock lock(&list_mu_);
  int kept = 0;
  for (TServerClientThread* thread : workers_) kept += thread->keep_for_reuse_ ? 1 : 0;
  return kept;
}

void TServerSocket::Deactivate() {
  if (!Active()) return;
  // Accepting stops first, so that no new client thread joins the list
  // while it is being emptied. shutdown() wakes the blocked accept.
  stopping_.store(true, std::memory_order_release);
  ::shutdown(listen_fd_, SHUT_RDWR);
  pthread_join(accept_thread_, nullptr);
  ::close(listen_fd_);
  listen_fd_ = -1;

  int saved_cache_size;
  {
    MutexLock lock(&list_mu_);
    saved_cache_size = thread_cache_size_;
    thread_cache_size_ = 0;
  }
  for (;;) {
    TServerClientThread* thread;
    {
      MutexLock lock(&list_mu_);
      if (workers_.empty()) break;
      thread = workers_.back();
      thread->free_on_terminate_ = false;
      thread->stop_requested_.store(true, std::memory_order_release);
      thread->wake_ = true;
      thread->wake_event_.notify_one();
      // Closed under the list lock: the thread cannot free the connection
      // meanwhile. A read in progress on it returns first.
      if (thread->connection_ != nullptr) thread->connection_->Abort();
    }
    pthread_join(thread->handle_, nullptr);
    delete thread;
  }
  {
    MutexLock lock(&list_mu_);
    thread_cache_size_ = saved_cache_size;
  }
}

}  // namespace zelt
