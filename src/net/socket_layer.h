#pragma once
// The socket layer: the only code that touches the system's sockets.
//
// A connection (accepted from a browser, or opened to an upstream server) is
// an OS socket, an open flag and a per-connection lock. Every read, write,
// address query and close takes that lock, so a close from another thread
// (shutdown) waits until a read or write in progress has returned, at most
// the stream's time-out. Failures raise SocketError with the texts the
// operator knows; calls cut short by a signal are retried here, never by the
// callers. Sends never raise SIGPIPE.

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

 protected:
  friend class TWinSocketStream;
  friend int WaitReadableEither(class TWinSocketStream& first, class TWinSocketStream& second,
                                int ms);
  // `no_delay` false: the socket has TCP_NODELAY already.
  void Adopt(int fd, bool no_delay = true);
  void CloseLocked() ZELT_REQUIRES(mu_);
  void MakeNonBlockingLocked() ZELT_REQUIRES(mu_);

  // Guards fd_ and the open flag against a close while a read or write on
  // this connection is under way.
  Mutex mu_;
  int fd_ ZELT_GUARDED_BY(mu_) = -1;
  std::atomic<bool> open_{false};  // read without the lock by IsOpen
  std::string peer_address_ ZELT_GUARDED_BY(mu_);  // known from accept, else empty
  bool nothing_more_ ZELT_GUARDED_BY(mu_) = false;  // see ExpectNothingMore
  bool nonblocking_ ZELT_GUARDED_BY(mu_) = false;   // O_NONBLOCK set on fd_
};

// A connection accepted from a client.
class TServerClientWinSocket : public SocketConnection {
 public:
  explicit TServerClientWinSocket(int fd) : SocketConnection(fd) {}
  // A connection as the listener accepts it: the peer's address comes from
  // accept, and TCP_NODELAY from the listening socket, which saves two
  // system calls on every connection.
  TServerClientWinSocket(int fd, const sockaddr_in& peer);

  // Closes without resetting the connection under the reply: the sending
  // side is shut down first, and whatever the client still sends (the rest
  // of a long request, a body) is read and dropped until the client closes
  // or kLingerMs pass. Closing with unread bytes would make Linux send a
  // reset, and the client could lose the end of the answer.
  //
  // After ExpectNothingMore, with nothing unread, the socket is closed at
  // once: the kernel still sends the rest of the answer and then the end of
  // stream, and no reset comes unless the client sends again, which a
  // client whose request was complete has no reason to do.
  void CloseConnection() override;

  // Closes at once, as shutdown does.
  void Abort();

  // Starts the one thread that finishes the closes (see CloseConnection);
  // the listener calls it when it starts. Safe to call more than once.
  static void PrepareCloser();

  static constexpr int kLingerMs = 1000;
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

  // Closes the connection if open; never throws.
  void Deactivate() { CloseConnection(); }
};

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
  int ReadSome(char* buffer, int capacity, TWinSocketStream* relay_to = nullptr);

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

  // ReadSome and a WriteBlock of what was read to `to`, without the bytes
  // passing through this process's memory: they go from one socket to the
  // other through `pipe`, a kernel pipe the caller keeps for the whole
  // relay. Returns the count read (0 at the end or on time-out, as
  // ReadSome), or -1 when these sockets cannot be spliced (nothing was
  // read: ReadSome and WriteBlock will do). Also -1 when no pipe can be
  // opened. Throws as ReadSome when the read fails.
  //
  // While whole chunks keep coming, up to kBatchBytes of them wait in the
  // pipe and go to `to` together; everything read is sent before a call
  // returns 0 or -1 or throws, and before it waits for the server. So a
  // caller that goes on until 0 has relayed every byte counted.
  // `*delivered` is false when `to` did not take what was sent in this
  // call (its write failed or timed out); that rest is dropped.
  int PassSome(TWinSocketStream& to, int capacity, class KernelPipe& pipe, bool* delivered);

  // Sends to `to` whatever PassSome left collected in `pipe`, at once. False
  // when `to` did not take it (the rest is dropped). Nothing to do, true,
  // when the pipe holds nothing.
  static bool SendHeld(TWinSocketStream& to, class KernelPipe& pipe);

  // How much of an answer PassSome collects before sending it on.
  static constexpr int kBatchBytes = 64 * 1024;

  int timeout_ms() const { return timeout_ms_; }
  SocketConnection* connection() const { return connection_; }

 private:
  int Write(const char* data, int length, int flags);
  // Sends all the pipe holds to `to` (SPLICE_F_MORE when `more`); false when
  // `to` did not take all of it, the rest dropped.
  static bool SendPipe(TWinSocketStream& to, class KernelPipe& pipe, bool more);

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

// A kernel pipe for TWinSocketStream::PassSome, opened on first use.
class KernelPipe {
 public:
  KernelPipe() = default;
  ~KernelPipe();
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;

  bool Open();  // false when no pipe can be had
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  friend class TWinSocketStream;
  // Room for a batch even when the socket hands it over in small pieces
  // (the pipe counts pieces, up to a page each).
  static constexpr int kPipeBytes = 256 * 1024;
  int fds_[2] = {-1, -1};
  int pending_ = 0;  // bytes read into the pipe and not yet sent
};

// "Windows socket error: <system text> (<code>), on API '<api>'".
SocketError SystemSocketError(int code, const char* api);

}  // namespace zelt
