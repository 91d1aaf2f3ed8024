#include "proxy/request_handler.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "access/access_rules.h"
#include "access/client_table.h"
#include "admin/admin_commands.h"
#include "cache/cache_dispatch.h"
#include "core/code_page.h"
#include "core/error.h"
#include "core/int_conv.h"
#include "core/server_state.h"
#include "net/http_framing.h"
#include "net/replies.h"
#include "net/request_reader.h"
#include "net/splice_relay.h"
#include "proxy/exchange.h"
#include "proxy/request_parser.h"
#include "proxy/tunnel.h"

namespace zelt {
namespace {

// Error pages are a courtesy: a client that cannot take one is simply left.
// Returns the length of the reply, for the access log.
size_t SendErrorPageQuietly(std::string_view message, TWinSocketStream& client) {
  const std::string reply = BuildErrorReply(message);
  try {
    WriteText(reply, client);
  } catch (const Error&) {
  }
  return reply.size();
}

size_t SendUnreachablePage(const ParsedRequest& parsed, TWinSocketStream& client) {
  return SendErrorPageQuietly(UnreachableMessage(parsed.HostText(), parsed.UrlPort, parsed.Path),
                              client);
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

void AnswerBuffer::Expect(int64_t total) {
  if (keeping_ && total > static_cast<int64_t>(bytes_.capacity()) && total < max_save_size_) {
    bytes_.reserve(static_cast<size_t>(total));
  }
}

void AnswerBuffer::AddUnkept(int64_t count) { length_ += count; }

namespace {

// Whether the Host field (when there is one) names the URL's host and port:
// in direct mode the origin picks its site by it, while the page is kept
// under the URL.
bool HostFieldMatches(const std::vector<std::string_view>& fields, std::string_view host,
                      int32_t port) {
  if (fields.empty()) return true;
  if (fields.size() > 1) return false;
  std::string_view named = fields[0];
  int32_t named_port = 80;
  if (const size_t colon = named.rfind(':'); colon != std::string_view::npos) {
    const std::optional<int32_t> parsed = ParseInteger(named.substr(colon + 1));
    if (!parsed) return false;
    named_port = *parsed;
    named = named.substr(0, colon);
  }
  return named_port == port && SameAsciiIgnoringCase(named, host);
}

void SendParseFailure(Exchange& x) {
  x.log->Composed("NONE", SendErrorPageQuietly(kParseFailureMessage, x.client));
}

// Reads the request's header block. False when the exchange is over: with
// nothing sent when fewer than 4 bytes came or the client stopped half way
// through its header block; with the parse-failure page when the block does
// not end within 10000 bytes.
bool ReadWholeRequest(Exchange& x) {
  try {
    x.request = ReadRequest(x.client);
  } catch (const Error&) {
    x.request.clear();  // a failed read is an empty request
  }
  if (x.request.size() < 4) return false;
  x.head_size = HeaderBlockEnd(x.request);
  // A client that stopped half way gets what one that sent nothing gets.
  if (x.head_size == std::string::npos && x.request.size() < kRequestBufferSize) return false;
  x.log.emplace(x.client_address, x.request);
  if (x.head_size != std::string::npos) return true;
  SendParseFailure(x);
  return false;
}

// Takes the header block apart. False, after the parse-failure page, when
// its port is not a number or its body's framing cannot be relied on.
bool Parse(Exchange& x) {
  const std::string_view head(x.request.data(), x.head_size);
  x.parsed = ParseRequest(head);
  const RequestFields fields = ScanRequestFields(head);
  const std::optional<BodyFraming> body = RequestBodyFraming(fields);
  if (!x.parsed || !body) {
    SendParseFailure(x);
    return false;
  }
  x.body = *body;
  x.host_text = x.parsed->HostText();
  x.answer_shareable = !fields.range && !fields.authorization &&
                       HostFieldMatches(fields.host, x.host_text, x.parsed->UrlPort);
  x.get = x.request.compare(0, 4, "GET ") == 0;
  x.request_bytes = static_cast<int64_t>(x.head_size);
  // A request without a body is whole: whatever the client sends after it
  // is a next request, which the close need not wait for.
  if (x.body.done()) x.client.connection()->ExpectNothingMore();
  return true;
}

// The administrator's host and port: runs the command for the
// administrator's computer and refuses every other. True when this was
// such a request; it is neither put to the access rules nor counted.
bool AnswerAdministrator(Exchange& x) {
  if (x.parsed->UrlPort != ServerState.AdminPort || x.host_text != ServerState.AdminHost) {
    return false;
  }
  if (x.client_address == ServerState.AdminHost) {
    size_t reply_bytes = 0;
    RunAdminCommand(AsciiUpper(x.parsed->Path), x.client, &reply_bytes);
    x.log->Composed("NONE", reply_bytes);
  } else {
    x.log->Composed("TCP_DENIED", SendErrorPageQuietly(kNoAdminRightsMessage, x.client));
  }
  return true;
}

// True, after the refusal page, when the access rules refuse this client
// this host.
bool Refuse(Exchange& x) {
  if (CheckAccess(x.client_address, AsciiUpper(x.host_text))) return false;
  x.log->Composed("TCP_DENIED", SendErrorPageQuietly(kAccessDeniedMessage, x.client));
  return true;
}

// A GET whose page is in the cache gets the page as stored (true): no
// upstream connection, nothing stored.
bool AnswerFromCache(Exchange& x) {
  if (!x.get) return false;
  x.page_address.emplace(x.parsed->PageCrc, x.parsed->UrlText);
  std::string page;
  if (!CacheLookup(*x.page_address, &page)) return false;
  RecordClientTraffic(x.client_address, static_cast<uint32_t>(x.request_bytes),
                      static_cast<uint32_t>(page.size()));
  try {
    // Held back for the close that follows at once: the page's last piece
    // and the end of stream then go in one segment.
    if (!page.empty()) x.client.WriteBlockMore(page.data(), static_cast<int>(page.size()));
  } catch (const Error&) {
    // The client went away; the page still counts as handed over.
  }
  Bump(ServerState.ClientBytes, static_cast<int64_t>(page.size()));
  x.log->Answer("TCP_HIT", page, static_cast<int64_t>(page.size()));
  return true;
}

// Connects to the origin server (ProxyMode 1) or the master proxy (2).
// False when that fails for any reason.
bool Connect(Exchange& x) {
  x.direct = ServerState.ProxyMode != 2;
  if (x.direct) {
    x.upstream.Address = x.parsed->HostAddress;
    x.upstream.Host = x.parsed->HostName;
    x.upstream.Port = x.parsed->UrlPort;
  } else {
    x.upstream.Port = ServerState.MasterProxyPort;
    if (IsDottedAddress(ServerState.MasterProxyServer)) {
      x.upstream.Address = ServerState.MasterProxyServer;
    } else {
      x.upstream.Host = ServerState.MasterProxyServer;
    }
  }
  if (x.log->enabled()) {
    x.log->Route(x.direct ? "HIER_DIRECT/" + x.host_text
                          : "FIRSTUP_PARENT/" + ServerState.MasterProxyServer);
  }
  x.log->Answer("TCP_MISS", {}, 0);  // stays so if the upstream send fails
  // A host text that means another host than it says, or a port that is no
  // port, goes nowhere: the resolver would take "0x7f.1" for 127.0.0.1, and
  // the socket ":83616" for port 18080, past rules written for neither.
  if (!HostTextUsable(x.host_text) || !PortUsable(x.parsed->UrlPort)) return false;
  try {
    const sockaddr_in target = x.upstream.Resolve();
    // A request that would come back in: to this proxy's own pages and
    // metrics from any client, past the rules, nested without end.
    if (IsOwnListener(target)) return false;
    x.upstream.ConnectTo(target);
  } catch (const Error&) {
    return false;
  }
  // Read once: a busier proxy gives silent servers longer.
  x.timeout = UpstreamTimeout(ServerState.ActiveThreads.load(std::memory_order_relaxed),
                              ServerState.ThreadSocketIdle, ServerState.BaseSocketIdle);
  x.upstream_stream.emplace(&x.upstream, x.timeout);
  return true;
}

// The unreachable page, naming the requested page whatever the route.
void SendUnreachable(Exchange& x) {
  x.log->Composed("TCP_MISS", SendUnreachablePage(*x.parsed, x.client));
}

// Sends the header block as the upstream side gets it, with the part of
// the body that came with it. One request per connection, said out loud:
// the client's hop-by-hop fields give way to "Connection: close", so the
// server ends its answer with its connection. Throws SocketError when the
// send fails; the client then gets no reply (the caller reports it).
void SendRequest(Exchange& x) {
  std::string out = WithConnectionClose(
      x.direct ? x.parsed->DirectRequest
               : MasterRequest(std::string_view(x.request.data(), x.head_size), *x.parsed));
  // Bytes after the request's end are a next request: they never go out.
  const std::string_view after = std::string_view(x.request).substr(x.head_size);
  const size_t body = x.body.Take(after);
  out.append(after.substr(0, body));
  x.request_bytes += static_cast<int64_t>(body);
  if (x.body.done()) x.client.connection()->ExpectNothingMore();
  WriteText(out, *x.upstream_stream);
}

// Writes `bytes` of the answer to the client. They count as handed over
// whether or not the client takes them: a client that went away does not
// stop the relay; the answer is still counted, recorded and may be stored.
void HandOver(Exchange& x, std::string_view bytes) {
  if (bytes.empty()) return;
  // What went socket to socket before goes first.
  if (!SendHeld(x.client, x.pipe)) x.client_there = false;
  try {
    // Held back by the kernel only while the next chunk comes at once: the
    // read pushes it before it waits for the server, and the close sends
    // the last one together with the end of stream. The client gets larger
    // segments and is woken fewer times.
    const int length = static_cast<int>(bytes.size());
    if (x.client.WriteBlockMore(bytes.data(), length) < length) x.client_there = false;
  } catch (const Error&) {
    x.client_there = false;
  }
  Bump(ServerState.ClientBytes, static_cast<int64_t>(bytes.size()));
  x.answer->Add(bytes);
  if (x.log->enabled() && x.answer_head.size() < kLogHeadBytes) {
    x.answer_head.append(bytes.substr(0, kLogHeadBytes - x.answer_head.size()));
  }
}

// One read from upstream into `buffer`, the answer's part of it handed
// over. False once the answer is over: the server closed, failed or fell
// silent, or the answer is complete by its framing (whatever the server
// sends after that is not part of it).
bool RelayRead(Exchange& x, char* buffer) {
  int n = 0;
  bool timed_out = false;
  bool failed = false;
  try {
    n = x.upstream_stream->ReadSome(buffer, kRelayBufferSize, &x.client, &timed_out);
  } catch (const Error&) {
    failed = true;  // a broken upstream ends the answer like a closed one
  }
  if (n <= 0) {
    // Only the server's close ends an answer whole, and only one that says
    // it runs until then; a reset, a failure or the silence cut it short.
    x.answer_whole = !failed && !timed_out && x.framing->WholeAtClose();
    return false;
  }
  x.received = true;
  Bump(ServerState.ExternalBytes, n);
  const std::string_view chunk(buffer, static_cast<size_t>(n));
  const size_t taken = x.framing->Take(chunk);
  // Once the header block is through, a body of known length says how
  // much there is to keep.
  if (x.framing->body().kind() == BodyFraming::Kind::kLength && x.answer->length() == 0) {
    x.answer->Expect(static_cast<int64_t>(taken + x.framing->OpaqueBytes()));
  }
  HandOver(x, chunk.substr(0, taken));
  if (!x.framing->done()) return true;
  x.answer_whole = true;
  return false;
}

// Whether the answer's next bytes may go from socket to socket without
// coming into this process: nothing more of it is kept (too long to store,
// its head taken for the log), the framing need not look at them, and the
// sockets splice.
bool CanPass(const Exchange& x) {
  return x.received && !x.answer->kept() &&
         (!x.log->enabled() || x.answer_head.size() >= kLogHeadBytes) && x.can_pass &&
         x.client_there && x.framing->OpaqueBytes() > 0;
}

// One chunk of the answer from socket to socket (see PassSome). False once
// the answer is over, as RelayRead.
bool RelayPass(Exchange& x) {
  const int capacity =
      static_cast<int>(std::min<uint64_t>(kRelayBufferSize, x.framing->OpaqueBytes()));
  bool delivered = true;
  int n = 0;
  try {
    n = PassSome(*x.upstream_stream, x.client, capacity, x.pipe, &delivered);
  } catch (const Error&) {
    return false;
  }
  if (n < 0) {  // these sockets do not splice: the buffer carries the rest
    x.can_pass = false;
    return true;
  }
  if (n == 0) return false;
  if (!delivered) x.client_there = false;
  x.framing->SkipOpaque(static_cast<uint64_t>(n));
  Bump(ServerState.ExternalBytes, n);
  Bump(ServerState.ClientBytes, n);
  x.answer->AddUnkept(n);
  x.answer_whole = x.framing->done();
  return !x.answer_whole;
}

// Whether the answer's own header block lets it be kept for others: not a
// part (206), no cookie set, nothing in Cache-Control against it.
bool AnswerShareable(const AnswerFraming& framing) {
  return framing.status() != 206 && !framing.private_answer();
}

// Whether the answer may still end up in the cache, as far as is known
// while it comes.
bool MayBeStored(const Exchange& x) {
  return x.page_address && x.answer_shareable && x.answer->kept() && AnswerShareable(*x.framing);
}

// Whether the whole answer goes into the cache: a GET's, whole, shareable,
// inside the size window.
bool Storable(const Exchange& x) {
  const int64_t length = x.answer->length();
  return MayBeStored(x) && x.answer_whole && ServerState.MinSaveSize < length &&
         length < ServerState.MaxSaveSize;
}

// One read of the request's body from the client, its body's part passed
// upstream. False once no more of the body will pass: it is complete, the
// client stopped or went away, or the server does not take it.
bool PassBody(Exchange& x, char* buffer) {
  const uint64_t known = x.body.OpaqueBytes();
  const int capacity =
      known > 0 ? static_cast<int>(std::min<uint64_t>(kRelayBufferSize, known)) : kRelayBufferSize;
  int n = 0;
  try {
    n = x.client.ReadSome(buffer, capacity);
  } catch (const Error&) {
    n = 0;
  }
  if (n <= 0) return false;
  const size_t body = x.body.Take(std::string_view(buffer, static_cast<size_t>(n)));
  x.request_bytes += static_cast<int64_t>(body);
  if (x.body.done()) x.client.connection()->ExpectNothingMore();
  try {
    const int length = static_cast<int>(body);
    if (length > 0 && x.upstream_stream->WriteBlock(buffer, length) < length) return false;
  } catch (const Error&) {
    return false;  // the server has stopped reading; its answer may still come
  }
  return !x.body.done();
}

// Relays the answer to the client as it comes, and meanwhile the rest of
// the request's body upstream, until the answer is over.
void Relay(Exchange& x) {
  x.answer.emplace(x.get, ServerState.MaxSaveSize);
  x.framing.emplace(/*head_request=*/x.request.compare(0, 5, "HEAD ") == 0);
  // A negative time-out gives the server no time at all.
  if (x.timeout < 0) return;
  // Each chunk goes from this buffer to the client as it arrives; only a
  // storable answer is copied anywhere else.
  char buffer[kRelayBufferSize];
  // While the body comes, both sides are watched: a server may answer
  // (100 Continue, or a refusal) before it has the whole body.
  for (bool body_open = !x.body.done(); body_open;) {
    const int ready = WaitReadableEither(*x.upstream_stream, x.client, x.timeout);
    if (ready <= 0) return;  // neither side moved: silence ends the answer
    if ((ready & kFirstReadable) != 0) {
      if (!RelayRead(x, buffer)) return;
      continue;
    }
    body_open = PassBody(x, buffer);
  }
  // The receive itself waits (up to the time-out) only when no data is
  // there. Once nothing more of the answer is kept, the rest goes from
  // socket to socket.
  while (CanPass(x) ? RelayPass(x) : RelayRead(x, buffer)) {
    // Once the client has gone, the answer is worth fetching only for the
    // cache: an endless one (a radio stream) is not pulled on for nobody.
    if (!x.client_there && !MayBeStored(x)) break;
  }
}

// The answer is over: the unreachable page if nothing came, else the
// client's record, the client's close, and the page stored.
void Finish(Exchange& x) {
  if (!SendHeld(x.client, x.pipe)) x.client_there = false;
  if (!x.received) {
    SendUnreachable(x);
    return;
  }
  x.log->Answer("TCP_MISS", x.answer_head, x.answer->length());
  // Received and Sent are 32-bit counts that wrap, like the table's fields.
  RecordClientTraffic(x.client_address, static_cast<uint32_t>(x.request_bytes),
                      static_cast<uint32_t>(static_cast<uint64_t>(x.answer->length())));
  // The client's end comes before the server's: finishing the server's
  // close costs this thread a round of its TCP work, which the client need
  // not wait for. Nor need it wait for the store's disk or database work:
  // the page is in flight to the cache first, so a request that follows at
  // once finds it.
  if (Storable(x)) {
    CachePageInFlight page(std::move(*x.page_address), x.answer->TakeBytes());
    // Written before the close: a request that the close lets the client
    // send at once is logged after this one.
    x.log->Write();
    x.client.connection()->CloseConnection();
    page.Store();
    return;
  }
  x.client.connection()->CloseConnection();
}

}  // namespace

void HandleRequest(TWinSocketStream& client, const std::string& client_address) {
  Exchange x(client, client_address);
  if (!ReadWholeRequest(x)) return;
  if (IsTunnelRequest(x)) return ServeTunnel(x);
  if (!Parse(x)) return;
  if (AnswerAdministrator(x) || Refuse(x)) return;
  Bump(ServerState.RequestCount);
  if (AnswerFromCache(x)) return;
  if (!Connect(x)) return SendUnreachable(x);
  SendRequest(x);
  Relay(x);
  Finish(x);
}

}  // namespace zelt
