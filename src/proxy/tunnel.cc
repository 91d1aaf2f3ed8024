#include "proxy/tunnel.h"

#include <optional>
#include <string>
#include <string_view>

#include "access/access_rules.h"
#include "access/client_table.h"
#include "core/code_page.h"
#include "core/error.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "net/http_framing.h"
#include "net/replies.h"
#include "net/tunnel_relay.h"

namespace zelt {
namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

struct TunnelTarget {
  std::string host;
  int32_t port = 0;
};

// "host:port" from the request line "CONNECT host:port HTTP/1.1": a host
// without blanks or slashes and a port of 1 to 5 decimal digits, 1-65535.
std::optional<TunnelTarget> ParseTunnelTarget(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const size_t first_blank = line.find(' ');
  if (first_blank == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(first_blank + 1);
  target = target.substr(0, target.find(' '));
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view host = target.substr(0, colon);
  const std::string_view port = target.substr(colon + 1);
  if (host.find_first_of("/ \t") != std::string_view::npos) return std::nullopt;
  const std::optional<int32_t> number = PortNumber(port);
  if (!number) return std::nullopt;
  return TunnelTarget{std::string(host), *number};
}

// A refusal: the page with a status that no client takes for an open
// tunnel.
void Refuse(Exchange& x, std::string_view message, std::string_view status, const char* result) {
  const std::string reply = BuildErrorReply(message, status);
  try {
    WriteText(reply, x.client);
  } catch (const Error&) {
    // The client went away: nothing to tell it.
  }
  x.log->Composed(result, reply.size(),
                  (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0'));
}

void RefuseUnreachable(Exchange& x, const TunnelTarget& target) {
  Refuse(
      x,
      UnreachableMessage(target.host, target.port, target.host + ":" + std::to_string(target.port)),
      "502 Bad Gateway", "TCP_MISS");
}

enum class Opened { kYes, kThisProxy, kUnreachable, kAnswered };

// Direct: connects to the target, unless it is this proxy itself (one of
// this machine's addresses on one of the ports it listens on).
Opened ConnectDirect(Exchange& x, const TunnelTarget& target) {
  x.upstream.Port = target.port;
  (IsDottedAddress(target.host) ? x.upstream.Address : x.upstream.Host) = target.host;
  try {
    const sockaddr_in address = x.upstream.Resolve();
    if (IsOwnListener(address)) return Opened::kThisProxy;
    x.upstream.ConnectTo(address);
  } catch (const Error&) {
    return Opened::kUnreachable;
  }
  x.upstream_stream.emplace(&x.upstream, UpstreamTimeout(1, 0, ServerState.BaseSocketIdle));
  try {
    WriteText(kEstablished, x.client);
  } catch (const Error&) {
    return Opened::kAnswered;  // the client is gone before its tunnel opened
  }
  x.log->Route("HIER_DIRECT/" + target.host);
  return Opened::kYes;
}

// Reads the master proxy's answer to the CONNECT up to the end of its
// header block (or what came before it closed or fell silent).
std::string ReadMasterAnswerHead(TWinSocketStream& master) {
  std::string answer;
  char buffer[4096];
  while (HeaderBlockEnd(answer) == std::string::npos &&
         answer.size() < AnswerFraming::kMaxHeadBytes) {
    int n = 0;
    try {
      n = master.ReadSome(buffer, sizeof buffer);
    } catch (const Error&) {
      break;
    }
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

// Master mode: sends the CONNECT on to the master proxy and relays its
// answer; the tunnel opens only on its 2xx. Any other answer goes to the
// client whole, and that is the end of it.
Opened ConnectThroughMaster(Exchange& x) {
  x.upstream.Port = ServerState.MasterProxyPort;
  (IsDottedAddress(ServerState.MasterProxyServer) ? x.upstream.Address : x.upstream.Host) =
      ServerState.MasterProxyServer;
  try {
    x.upstream.ConnectUpstream();
  } catch (const Error&) {
    return Opened::kUnreachable;
  }
  const int32_t timeout = UpstreamTimeout(ServerState.ActiveThreads.load(std::memory_order_relaxed),
                                          ServerState.ThreadSocketIdle, ServerState.BaseSocketIdle);
  x.upstream_stream.emplace(&x.upstream, timeout);
  const std::string head = WithoutHopByHop(std::string_view(x.request).substr(0, x.head_size));
  std::string answer;
  try {
    WriteText(head, *x.upstream_stream);
    answer = ReadMasterAnswerHead(*x.upstream_stream);
  } catch (const Error&) {
    return Opened::kUnreachable;
  }
  if (answer.empty()) return Opened::kUnreachable;
  Bump(ServerState.ExternalBytes, static_cast<int64_t>(answer.size()));
  x.log->Route("FIRSTUP_PARENT/" + ServerState.MasterProxyServer);
  const int status = StatusCode(answer).value_or(0);
  try {
    WriteText(answer, x.client);
  } catch (const Error&) {
    return Opened::kAnswered;
  }
  Bump(ServerState.ClientBytes, static_cast<int64_t>(answer.size()));
  if (status >= 200 && status < 300) {
    // Relayed bytes like any answer's, in the client's row as in the
    // counter; the request itself is counted with the tunnel's first bytes.
    RecordClientTraffic(x.client_address, 0, static_cast<uint32_t>(answer.size()));
    return Opened::kYes;
  }
  // The rest of a refusal's page, as long as the master sends it.
  char buffer[4096];
  for (int n; (n = x.upstream_stream->ReadSome(buffer, sizeof buffer)) > 0;) {
    Bump(ServerState.ExternalBytes, n);
    answer.append(buffer, static_cast<size_t>(n));
    try {
      WriteText(std::string_view(buffer, static_cast<size_t>(n)), x.client);
    } catch (const Error&) {
      break;
    }
    Bump(ServerState.ClientBytes, n);
  }
  x.log->Answer("TCP_MISS", answer, static_cast<int64_t>(answer.size()));
  // Received and Sent are 32-bit counts that wrap, like the table's fields.
  RecordClientTraffic(x.client_address, static_cast<uint32_t>(x.head_size),
                      static_cast<uint32_t>(answer.size()));
  return Opened::kAnswered;
}

// Passes bytes both ways until the tunnel is done; they count as they
// pass, so a tunnel that lasts an hour shows on the pages while it lasts.
void RunOpenTunnel(Exchange& x) {
  const std::string& client = x.client_address;
  const TunnelMeter meter = [&client](int64_t from_client, int64_t from_server) {
    Bump(ServerState.ExternalBytes, from_server);
    Bump(ServerState.ClientBytes, from_server);
    // Received and Sent are 32-bit counts that wrap, like the table's fields.
    RecordClientTraffic(client, static_cast<uint32_t>(from_client),
                        static_cast<uint32_t>(from_server));
  };
  // What the client sent after its CONNECT (a TLS hello, often) goes first.
  const std::string_view early = std::string_view(x.request).substr(x.head_size);
  int64_t early_bytes = 0;
  if (!early.empty()) {
    try {
      WriteText(early, *x.upstream_stream);
      early_bytes = static_cast<int64_t>(early.size());
    } catch (const Error&) {
      return;
    }
  }
  meter(static_cast<int64_t>(x.head_size) + early_bytes, 0);
  const TunnelTotals totals =
      RunTunnel(x.client, *x.upstream_stream, ServerState.TunnelIdle, meter);
  x.log->Tunnel(200, totals.from_server);
}

}  // namespace

bool IsTunnelRequest(const Exchange& x) { return x.request.starts_with("CONNECT "); }

void ServeTunnel(Exchange& x) {
  const std::optional<TunnelTarget> target =
      ParseTunnelTarget(std::string_view(x.request).substr(0, x.head_size));
  if (!target) return Refuse(x, kParseFailureMessage, "400 Bad Request", "NONE");
  x.host_text = target->host;
  // A host text that means another host than it says reaches nothing.
  if (!HostTextUsable(target->host)) return RefuseUnreachable(x, *target);
  // The administrator's pages are never a tunnel's end.
  if ((target->port == ServerState.AdminPort && target->host == ServerState.AdminHost) ||
      !CheckAccess(x.client_address, AsciiUpper(target->host))) {
    return Refuse(x, kAccessDeniedMessage, "403 Forbidden", "TCP_DENIED");
  }
  Bump(ServerState.RequestCount);
  if (!ServerState.TunnelPortAllowed(target->port)) {
    return Refuse(x, kAccessDeniedMessage, "403 Forbidden", "TCP_DENIED");
  }
  switch (ServerState.ProxyMode == 2 ? ConnectThroughMaster(x) : ConnectDirect(x, *target)) {
    case Opened::kYes:
      return RunOpenTunnel(x);
    case Opened::kThisProxy:
      return Refuse(x, kAccessDeniedMessage, "403 Forbidden", "TCP_DENIED");
    case Opened::kUnreachable:
      return RefuseUnreachable(x, *target);
    case Opened::kAnswered:
      return;
  }
}

}  // namespace zelt
