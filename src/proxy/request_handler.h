#pragma once
#include <string>

#include "proxy/socket_layer.h"

namespace zelt {

// Serves one request that has arrived on `client` (time-out 20000 ms),
// coming from `client_address` (dotted IPv4). Writes at most one reply and
// never closes the connection itself.
void HandleRequest(TWinSocketStream& client, const std::string& client_address);

}  // namespace zelt
