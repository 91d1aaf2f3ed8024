#pragma once
// The splice relay: the part of an answer that nothing needs to see goes
// from the server's socket to the browser's through a kernel pipe, without
// passing through this process's memory.
//
// Any number of client threads relay at once, each with its own pipe. The
// sends to the browser take the browser connection's lock under the
// server's: two connection locks are held together only here and in
// TWinSocketStream::ReadSome's push, always in that order.

#include "net/socket_layer.h"

namespace zelt {

// A kernel pipe for PassSome, opened on first use; one per relay.
class KernelPipe {
 public:
  KernelPipe() = default;
  ~KernelPipe();
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;

  bool Open();  // false when no pipe can be had

 private:
  friend class SpliceRelay;
  // Room for a batch even when the socket hands it over in small pieces
  // (the pipe counts pieces, up to a page each).
  static constexpr int kPipeBytes = 256 * 1024;
  int fds_[2] = {-1, -1};
  int pending_ = 0;  // bytes read into the pipe and not yet sent
};

// How much of an answer PassSome collects before sending it on.
inline constexpr int kSpliceBatchBytes = 64 * 1024;

// `from`.ReadSome and a WriteBlock of what was read to `to`, without the
// bytes passing through this process: they go from one socket to the other
// through `pipe`, a kernel pipe the caller keeps for the whole relay.
// Returns the count read (0 at the end or on time-out, as ReadSome), or -1
// when these sockets cannot be spliced or no pipe can be opened (nothing
// was read: ReadSome and WriteBlock will do). Throws as ReadSome when the
// read fails.
//
// While whole chunks keep coming, up to kSpliceBatchBytes of them wait in
// the pipe and go to `to` together; everything read is sent before a call
// returns 0 or -1 or throws, and before it waits for the server. A caller
// that stops before 0 sends the rest with SendHeld. `*delivered` is false
// when `to` did not take what was sent in this call (its write failed or
// timed out); that rest is dropped.
int PassSome(TWinSocketStream& from, TWinSocketStream& to, int capacity, KernelPipe& pipe,
             bool* delivered);

// Sends to `to` at once whatever PassSome left collected in `pipe`. False
// when `to` did not take it (the rest is dropped); true when there was
// nothing to send.
bool SendHeld(TWinSocketStream& to, KernelPipe& pipe);

}  // namespace zelt
