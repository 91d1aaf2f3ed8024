#include "proxy/request_handler.h"

#include <optional>

#include "access/access_rules.h"
#include "access/client_table.h"
#include "admin/admin_commands.h"
#include "cache/cache_dispatch.h"
#include "core/code_page.h"
#include "core/error.h"
#include "core/server_state.h"
#include "proxy/replies.h"
#include "proxy/request_parser.h"

namespace zelt {
namespace {

// Error pages are a courtesy: a client that cannot take one is simply left.
void SendErrorPageQuietly(std::string_view message, TWinSocketStream& client) {
  try {
    SendErrorPage(message, client);
  } catch (const Error&) {
  }
}

void SendUnreachablePage(const ParsedRequest& parsed, TWinSocketStream& client) {
  SendErrorPageQuietly(UnreachableMessage(parsed.HostText(), parsed.UrlPort, parsed.Path), client);
}

}  // namespace

int32_t UpstreamTimeout(int32_t active_threads, int32_t thread_idle, int32_t base_idle) {
  // Computed wide and cut to 32 bits: the settings may be anything, and the
  // product must wrap as it would in 32 bits rather than overflow.
  const int64_t wide = static_cast<int64_t>(active_threads) * thread_idle + base_idle;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

void AnswerBuffer::Add(std::string_view chunk) {
  length_ += static_cast<int64_t>(chunk.size());
  if (!keeping_) return;
  if (length_ < max_save_size_) {
    bytes_.append(chunk);
  } else {
    keeping_ = false;
    std::string().swap(bytes_);  // give the memory back now, not at the end
  }
}

void HandleRequest(TWinSocketStream& client, const std::string& client_address) {
  std::string request;
  try {
    request = ReadRequest(client);
  } catch (const Error&) {
    request.clear();  // a failed read is an empty request
  }
  if (request.size() < 4) return;

  const std::optional<ParsedRequest> parsed = ParseRequest(request);
  if (!parsed) {
    SendErrorPageQuietly(kParseFailureMessage, client);
    return;
  }
  const std::string host_text = parsed->HostText();

  if (parsed->UrlPort == ServerState.AdminPort && host_text == ServerState.AdminHost) {
    if (client_address == ServerState.AdminHost) {
      RunAdminCommand(AsciiUpper(parsed->Path), client);
    } else {
      SendErrorPageQuietly(kNoAdminRightsMessage, client);
    }
    return;
  }

  if (!CheckAccess(client_address, AsciiUpper(host_text))) {
    SendErrorPageQuietly(kAccessDeniedMessage, client);
    return;
  }
  Bump(ServerState.RequestCount);

  const bool get = request.compare(0, 4, "GET ") == 0;
  if (get) {
    std::string page;
    if (CacheLookup(parsed->PageCrc, &page)) {
      RecordClientTraffic(client_address, static_cast<uint32_t>(request.size()),
                          static_cast<uint32_t>(page.size()));
      try {
        WriteText(page, client);
      } catch (const Error&) {
        // The client went away; the page still counts as handed over.
      }
      Bump(ServerState.ClientBytes, static_cast<int64_t>(page.size()));
      return;
    }
  }

  const bool direct = ServerState.ProxyMode != 2;
  TClientSocket upstream;  // closed by its destructor on every way out
  if (direct) {
    upstream.Address = parsed->HostAddress;
    upstream.Host = parsed->HostName;
    upstream.Port = parsed->UrlPort;
  } else {
    upstream.Port = ServerState.MasterProxyPort;
    if (IsDottedAddress(ServerState.MasterProxyServer)) {
      upstream.Address = ServerState.MasterProxyServer;
    } else {
      upstream.Host = ServerState.MasterProxyServer;
    }
  }
  try {
    upstream.ConnectUpstream();
  } catch (const Error&) {
    SendUnreachablePage(*parsed, client);
    return;
  }

  // Read once: a busier proxy gives silent servers longer.
  const int32_t timeout =
      UpstreamTimeout(ServerState.ActiveThreads.load(std::memory_order_relaxed),
                      ServerState.ThreadSocketIdle, ServerState.BaseSocketIdle);
  TWinSocketStream upstream_stream(&upstream, timeout);
  // A failure here leaves the client unanswered; the caller reports it.
  WriteText(direct ? std::string_view(parsed->DirectRequest) : std::string_view(request),
            upstream_stream);

  // Each chunk goes from this buffer to the client as it arrives; only a
  // storable answer is copied anywhere else.
  char buffer[kRelayBufferSize];
  AnswerBuffer answer(get, ServerState.MaxSaveSize);
  bool received = false;
  for (;;) {
    if (!upstream_stream.WaitReadable(timeout)) break;
    int n = 0;
    try {
      n = upstream_stream.ReadSome(buffer, kRelayBufferSize);
    } catch (const Error&) {
      n = 0;  // a broken upstream ends the answer like a closed one
    }
    if (n <= 0) break;
    received = true;
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    Bump(ServerState.ExternalBytes, n);
    try {
      WriteText(chunk, client);
    } catch (const Error&) {
      // A client that went away does not stop the relay: the answer is
      // still counted, recorded and may be stored.
    }
    Bump(ServerState.ClientBytes, n);
    answer.Add(chunk);
  }
  upstream.CloseConnection();

  if (!received) {
    SendUnreachablePage(*parsed, client);
    return;
  }
  // Received and Sent are 32-bit counts that wrap, like the table's fields.
  RecordClientTraffic(client_address, static_cast<uint32_t>(request.size()),
                      static_cast<uint32_t>(static_cast<uint64_t>(answer.length())));
  if (get && answer.kept() && ServerState.MinSaveSize < answer.length() &&
      answer.length() < ServerState.MaxSaveSize) {
    CacheStore(parsed->PageCrc, answer.bytes());
  }
}

}  // namespace zelt
