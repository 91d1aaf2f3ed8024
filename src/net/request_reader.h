#pragma once
// Reading one request's header block from a client connection, however
// many TCP segments it comes in. Used by request handling and by the
// metrics endpoint; any number of client threads call it at once.

#include <string>

#include "net/socket_layer.h"

namespace zelt {

// The most a request's header block may take, with the bytes read with it.
inline constexpr int kRequestBufferSize = 10000;

// Reads from the client until its header block has ended (see
// HeaderBlockEnd) or kRequestBufferSize bytes have come, however many reads
// that takes, within the stream's time-out in all. Returns every byte read:
// the header block and whatever came after it in the same reads (the start
// of a body, or a next request), or less than a header block when the
// client stopped, closed or went over the limit. Throws SocketError when a
// read fails.
std::string ReadRequest(TWinSocketStream& client);

}  // namespace zelt
