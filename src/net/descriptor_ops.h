#pragma once
// Small operations on raw descriptors shared by the files of the net layer
// (socket_layer, linger_closer, splice_relay); nothing outside net uses
// them. Calls cut short by a signal are retried here.

#include <cstdint>
#include <string>

#include "core/error.h"

namespace zelt::net_internal {

// The system's text for an errno value.
std::string SystemText(int code);

// "<what> error <code>, <system text>": a failed read or write.
SocketError TransferError(const char* what, int code);

// Milliseconds on a monotonic clock.
int64_t MonotonicMs();

// poll() on one descriptor, retried after signals with the time left
// (`timeout_ms` negative: no limit). Returns the revents, 0 on time-out,
// -1 on failure (errno set).
int PollOne(int fd, short events, int timeout_ms);

// Every block is written with one call; without TCP_NODELAY a small last
// chunk waits for the peer's delayed acknowledgement of the one before.
// Setting it again sends whatever the socket holds back.
void SetNoDelay(int fd);

// What reading a socket dry found.
enum class Drained {
  kEmpty,       // nothing more for now: the peer is still there
  kPeerClosed,  // the end of stream
  kFailed,      // a reset or another error
};

// Reads and drops whatever `fd` (non-blocking reads) holds now. Sets
// `*dropped` when any byte was read. The one loop that every careful close
// uses.
Drained DrainReadable(int fd, bool* dropped = nullptr);

// splice() cannot be told MSG_NOSIGNAL: writing to a client that has gone
// would raise SIGPIPE. A thread that splices keeps SIGPIPE blocked from its
// first splice on, and takes back each one raised, so none stays pending.
void BlockSigpipeInThisThread();
void TakeBackSigpipe();

}  // namespace zelt::net_internal
