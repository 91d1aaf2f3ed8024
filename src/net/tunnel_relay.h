#pragma once
// The bytes of a CONNECT tunnel, both ways at once and whatever they are,
// from socket to socket through two kernel pipes: they never come into
// this process's memory.
//
// Runs on the client thread of the tunnel's connection; any number run at
// once, each with its own pipes. It holds both connections' locks for the
// whole tunnel (the server's before the client's, as everywhere two are
// held); the server's stop wakes it through the client connection's Abort.

#include <cstdint>
#include <functional>

#include "net/socket_layer.h"

namespace zelt {

struct TunnelTotals {
  int64_t from_client = 0;  // read from the client, passed to the server
  int64_t from_server = 0;  // read from the server, passed to the client
};

// Called as bytes are read, with the counts of this step (either may be 0).
using TunnelMeter = std::function<void(int64_t from_client, int64_t from_server)>;

// Moves bytes both ways between `client` and `server` as they come, until
// both directions have ended (each side's end of stream is passed on to
// the other as a half-close), either side fails or the client connection
// is shut down both ways (the stop), or nothing moves either way for
// `idle_ms`. Never throws; a tunnel that cannot be set up (no pipes) ends
// at once. `meter` may be empty.
TunnelTotals RunTunnel(TWinSocketStream& client, TWinSocketStream& server, int idle_ms,
                       const TunnelMeter& meter);

}  // namespace zelt
