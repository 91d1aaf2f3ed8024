#pragma once
// The socket layer: the only code that touches the system's sockets.
//
// A connection (accepted from a browser, or opened to an upstream server) is
// an OS socket, an open flag and a per-connection lock. Every wait, read,
// write, address query and close takes that lock and holds it for the
// whole call, so no call ever waits on a descriptor number that another
// thread has closed (and the system may have given to another file). A
// close from another thread waits for the call in progress; Abort, the
// shutdown's close, first wakes it. Failures raise SocketError with the
// texts the operator knows; calls cut short by a signal are retried here,
// never by the callers. Sends never raise SIGPIPE.
//
// The splice relay (splice_relay.h) and the lingering closer
// (linger_closer.h) are the net layer's other files.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/mutex.h"

namespace zelt {

class SocketConnection {
 public:
  SocketConnection() = default;
  // Takes ownership of an open socket.
  explicit SocketConnection(int fd);
  virtual ~SocketConnection();
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

  // The peer's IPv4 address as dotted decimal, or empty text when the
  // connection is closed. Throws SocketError ("... on API 'getpeername'").
  std::string PeerAddress();

  // Closes the OS socket; a second call does nothing.
  virtual void CloseConnection();

  // Tells the close that the peer has said all it is going to say (its
  // request was read to the end), so that it need not wait for more.
  void ExpectNothingMore();

  // Shuts the socket down at once, which wakes a call of another thread
  // that waits on it, then closes it once that call has returned (at once
  // as far as the caller can tell). For the shutdown of the server.
  void Abort();

 protected:
  friend class TWinSocketStream;
  friend class SpliceRelay;
  friend class TunnelRelay;
  friend int WaitReadableEither(class TWinSocketStream& first, class TWinSocketStream& second,
                                int ms);
  // `no_delay` false: the socket has TCP_NODELAY already.
  void Adopt(int fd, bool no_delay = true);
  void CloseLocked() ZELT_REQUIRES(mu_);
  // Gives up fd_ without closing it (another owner takes it over).
  void ReleaseLocked() ZELT_REQUIRES(mu_);
  void MakeNonBlockingLocked() ZELT_REQUIRES(mu_);

  // Held for every call on the connection, waits included: fd_ stays this
  // connection's socket while a call uses it. Taken before abort_mu_.
  Mutex mu_;
  int fd_ ZELT_GUARDED_BY(mu_) = -1;
  std::atomic<bool> open_{false};  // read without the lock by IsOpen
  // Set by Abort before it wakes the call in progress, which then knows the
  // wake-up for the stop it is (a tunnel ends at once).
  std::atomic<bool> aborting_{false};
  std::string peer_address_ ZELT_GUARDED_BY(mu_);   // known from accept, else empty
  bool nothing_more_ ZELT_GUARDED_BY(mu_) = false;  // see ExpectNothingMore
  bool nonblocking_ ZELT_GUARDED_BY(mu_) = false;   // O_NONBLOCK set on fd_
  // Lets Abort shut the socket down while another thread's call holds mu_:
  // the socket is closed (and this copy cleared) only under this lock too,
  // so the shutdown never reaches a reused descriptor number.
  Mutex abort_mu_;
  int abort_fd_ ZELT_GUARDED_BY(abort_mu_) = -1;
};

// A connection accepted from a client.
class TServerClientWinSocket : public SocketConnection {
 public:
  explicit TServerClientWinSocket(int fd) : SocketConnection(fd) {}
  // A connection as the listener accepts it: the peer's address comes from
  // accept, and TCP_NODELAY from the listening socket, which saves two
  // system calls on every connection. `closer`, borrowed from the listener
  // (which outlives its connections), finishes the closes; without one each
  // close lingers on its own thread.
  TServerClientWinSocket(int fd, const sockaddr_in& peer, class LingerCloser* closer);

  // Closes without resetting the connection under the reply: the sending
  // side is shut down first, and whatever the client still sends (the rest
  // of a long request, a body) is read and dropped until the client closes
  // or LingerCloser::kLingerMs pass (see linger_closer.h).
  //
  // After ExpectNothingMore, with nothing unread, the socket is closed at
  // once: the kernel still sends the rest of the answer and then the end of
  // stream, and no reset comes unless the client sends again, which a
  // client whose request was complete has no reason to do.
  void CloseConnection() override;

 private:
  class LingerCloser* const closer_ = nullptr;
};

// A connection to an upstream server, opened by ConnectUpstream.
class TClientSocket : public SocketConnection {
 public:
  std::string Address;  // dotted IPv4, read strictly
  std::string Host;     // a name to resolve; wins over Address
  int32_t Port = 0;     // used modulo 65536

  // Creates the socket and connects (blocking, with the system's connect
  // time-out). Throws SocketError: "No address specified" when both texts
  // are empty, "Can't create new socket", or "Windows socket error: %s (%d),
  // on API '%s'" naming the failed call.
  void ConnectUpstream();

  // ConnectUpstream in two steps, for a caller that looks at the address
  // before connecting: the target's address and port (Port modulo 65536),
  // throwing as ConnectUpstream does when there is none; then the connect.
  sockaddr_in Resolve() const;
  void ConnectTo(const sockaddr_in& target);
};

// Whether `address` is one of this machine's: 0.0.0.0, 127.0.0.0/8, or an
// address of one of its interfaces (read afresh on each call).
bool IsLocalAddress(in_addr address);

// Whether `target` is this proxy itself: one of this machine's addresses on
// a port it listens on (ServerState.ListenPort or MetricsPort). A request
// sent there would come back in, past the rules that the first one met.
bool IsOwnListener(const sockaddr_in& target);

// A connection with a fixed time-out for reads and writes. Owns nothing:
// freeing it leaves the connection open or closed, as it was.
class TWinSocketStream {
 public:
  // `connection` is borrowed and must outlive the stream.
  TWinSocketStream(SocketConnection* connection, int timeout_ms)
      : connection_(connection), timeout_ms_(timeout_ms) {}

  // True when the connection becomes readable within `ms` (data, the peer's
  // close, or a pending error); false when the time runs out, when `ms` is
  // negative or when the wait itself fails. Consumes nothing.
  bool WaitReadable(int ms);

  // One receive of at most `capacity` bytes, waiting up to the stream's
  // time-out for the first byte. Returns the count (1..capacity), or 0 on
  // time-out or when the peer has closed. Throws SocketError("Read error
  // %d, %s") when the receive fails, or when the connection is closed.
  // `relay_to`, when given, is the stream this one's data goes on to: what
  // it holds back is sent before the receive waits, so that nothing is held
  // while this side pauses.
  // `*timed_out`, when given, is set when 0 came back because the time ran
  // out (or readiness brought nothing), not because the peer closed.
  int ReadSome(char* buffer, int capacity, TWinSocketStream* relay_to = nullptr,
               bool* timed_out = nullptr);

  // Sends the bytes, waiting up to the stream's time-out for the whole block
  // to be taken. Returns the count sent (less than `length` on time-out).
  // Throws SocketError("Write error %d, %s") when the send fails.
  int WriteBlock(const char* data, int length);

  // WriteBlock for a block that more may follow at once: the kernel may
  // hold it back to send it together with the next one, in fewer and
  // larger segments. It goes at the latest with the next plain WriteBlock,
  // a Push, or the connection's close.
  int WriteBlockMore(const char* data, int length);

  // Sends at once what WriteBlockMore or PassSome left held back, if
  // anything.
  void Push();

  int timeout_ms() const { return timeout_ms_; }
  SocketConnection* connection() const { return connection_; }

 private:
  friend class SpliceRelay;
  int Write(const char* data, int length, int flags);

  SocketConnection* const connection_;
  const int timeout_ms_;
  bool held_back_ = false;  // the last send went as one that more follows
};

// Waits up to `ms` for either stream to have something to read (data, the
// peer's close, or an error). Returns kFirstReadable | kSecondReadable for
// those that do, 0 when the time runs out or `ms` is negative, -1 when the
// wait fails. A closed connection counts as readable at once. Consumes
// nothing.
inline constexpr int kFirstReadable = 1;
inline constexpr int kSecondReadable = 2;
int WaitReadableEither(TWinSocketStream& first, TWinSocketStream& second, int ms);

// "Windows socket error: <system text> (<code>), on API '<api>'".
SocketError SystemSocketError(int code, const char* api);

}  // namespace zelt
