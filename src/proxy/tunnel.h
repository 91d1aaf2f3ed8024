#pragma once
// HTTPS through the proxy: a CONNECT request opens a tunnel to host:port,
// under the same access rules, counters, client records and access log as
// any request. The bytes then pass both ways, whatever they are, until
// either side is done or the tunnel falls silent for TunnelIdle ms; none of
// them is ever stored.
//
// Ways out, each ending with the client connection closed by the caller:
//
// | way out                                  | reply                          | RequestCount |
// |------------------------------------------|--------------------------------|--------------|
// | target not host:port, port 1-65535       | 400, parse-failure page        | no           |
// | administrator's host and port            | 403, access-denied page        | no           |
// | refused by the access rules              | 403, access-denied page        | no           |
// | port outside TunnelPorts (or none)       | 403, access-denied page        | +1           |
// | target is this proxy (direct mode)       | 403, access-denied page        | +1           |
// | host unknown or unreachable              | 502, unreachable page          | +1           |
// | master proxy answers other than 2xx      | the master's answer            | +1           |
// | tunnel opened                            | 200 Connection established (or | +1           |
// |                                          | the master's 2xx), then bytes  |              |
//
// Runs on the client thread of its connection, any number at once.

#include "proxy/exchange.h"

namespace zelt {

// Whether the request is a CONNECT (the method exactly as written).
bool IsTunnelRequest(const Exchange& x);

// Serves a CONNECT whose header block `x` holds (see the table above).
void ServeTunnel(Exchange& x);

}  // namespace zelt
