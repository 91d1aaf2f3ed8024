#include "proxy/request_handler.h"

#include <time.h>

#include <optional>

#include "access/access_rules.h"
#include "access/client_table.h"
#include "admin/admin_commands.h"
#include "cache/cache_dispatch.h"
#include "core/code_page.h"
#include "core/error.h"
#include "core/server_state.h"
#include "proxy/access_log.h"
#include "proxy/replies.h"
#include "proxy/request_parser.h"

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

// One chunk of the answer straight from `upstream` to `client` (see
// PassSome): the count, 0 at the answer's end (or when the upstream
// breaks), -1 when the chunk cannot be spliced. `*client_there` turns
// false when the client did not take the chunk; it still counts as relayed.
int PassChunk(TWinSocketStream& upstream, TWinSocketStream& client, KernelPipe& pipe,
              bool* client_there) {
  bool delivered = false;
  int n = 0;
  try {
    n = upstream.PassSome(client, kRelayBufferSize, pipe, &delivered);
  } catch (const Error&) {
    return 0;
  }
  if (n > 0 && !delivered) *client_there = false;
  return n;
}

// Enough of an answer's start to find its status line and Content-Type.
constexpr size_t kLogHeadBytes = 4096;

// The access-log line of one request, written when the request is done, on
// every way out. Costs nothing when no log is configured.
class RequestLog {
 public:
  RequestLog(const std::string& client, const std::string& request)
      : enabled_(AccessLogEnabled()) {
    if (!enabled_) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    entry_.start_unix = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    clock_gettime(CLOCK_MONOTONIC, &started_);
    entry_.client = client;
    // The request line's first two words: the method and the URL.
    const std::string_view line = std::string_view(request).substr(0, request.find_first_of("\r\n"));
    const size_t blank = line.find(' ');
    entry_.method = std::string(line.substr(0, blank));
    if (blank != std::string_view::npos) {
      const std::string_view rest = line.substr(blank + 1);
      entry_.url = std::string(rest.substr(0, rest.find(' ')));
    }
    entry_.result = "NONE";
    entry_.hierarchy = "HIER_NONE/-";
    entry_.content_type = "-";
  }
  ~RequestLog() { Write(); }
  // Writes the line now, when the request is done for its client before
  // this object's end; later calls write nothing.
  void Write() {
    if (!enabled_ || written_) return;
    written_ = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    entry_.elapsed_ms = (now.tv_sec - started_.tv_sec) * 1000 +
                        (now.tv_nsec - started_.tv_nsec) / 1000000;
    WriteAccessLog(entry_);
  }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  bool enabled() const { return enabled_; }

  // A page the proxy composed: the client saw status 200.
  void Composed(const char* result, size_t reply_bytes) {
    if (!enabled_) return;
    entry_.result = result;
    entry_.status = 200;
    entry_.bytes = static_cast<int64_t>(reply_bytes);
    entry_.content_type = "text/html";
  }
  // An answer from the cache or from upstream, whose head tells the status.
  void Answer(const char* result, std::string_view head, int64_t bytes) {
    if (!enabled_) return;
    entry_.result = result;
    entry_.status = AnswerStatus(head);
    entry_.bytes = bytes;
    entry_.content_type = AnswerContentType(head);
  }
  void Route(std::string hierarchy) {
    if (enabled_) entry_.hierarchy = std::move(hierarchy);
  }

 private:
  const bool enabled_;
  bool written_ = false;
  timespec started_{};
  AccessLogEntry entry_;
};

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

void AnswerBuffer::AddUnkept(int64_t count) {
  length_ += count;
}

void HandleRequest(TWinSocketStream& client, const std::string& client_address) {
  std::string request;
  try {
    request = ReadRequest(client);
  } catch (const Error&) {
    request.clear();  // a failed read is an empty request
  }
  if (request.size() < 4) return;
  RequestLog log(client_address, request);
  // Nothing follows a whole GET: the connection can be closed without
  // waiting for the client.
  if (RequestReadWhole(request)) client.connection()->ExpectNothingMore();

  const std::optional<ParsedRequest> parsed = ParseRequest(request);
  if (!parsed) {
    log.Composed("NONE", SendErrorPageQuietly(kParseFailureMessage, client));
    return;
  }
  const std::string host_text = parsed->HostText();

  if (parsed->UrlPort == ServerState.AdminPort && host_text == ServerState.AdminHost) {
    if (client_address == ServerState.AdminHost) {
      size_t reply_bytes = 0;
      RunAdminCommand(AsciiUpper(parsed->Path), client, &reply_bytes);
      log.Composed("NONE", reply_bytes);
    } else {
      log.Composed("TCP_DENIED", SendErrorPageQuietly(kNoAdminRightsMessage, client));
    }
    return;
  }

  if (!CheckAccess(client_address, AsciiUpper(host_text))) {
    log.Composed("TCP_DENIED", SendErrorPageQuietly(kAccessDeniedMessage, client));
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
        // Held back for the close that follows at once: the page's last
        // piece and the end of stream then go in one segment.
        if (!page.empty()) client.WriteBlockMore(page.data(), static_cast<int>(page.size()));
      } catch (const Error&) {
        // The client went away; the page still counts as handed over.
      }
      Bump(ServerState.ClientBytes, static_cast<int64_t>(page.size()));
      log.Answer("TCP_HIT", page, static_cast<int64_t>(page.size()));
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
  if (log.enabled()) {
    log.Route(direct ? "HIER_DIRECT/" + host_text
                     : "FIRSTUP_PARENT/" + ServerState.MasterProxyServer);
  }
  log.Answer("TCP_MISS", {}, 0);  // stays so if the upstream send fails
  try {
    upstream.ConnectUpstream();
  } catch (const Error&) {
    log.Composed("TCP_MISS", SendUnreachablePage(*parsed, client));
    return;
  }

  // Read once: a busier proxy gives silent servers longer.
  const int32_t timeout = UpstreamTimeout(ServerState.ActiveThreads.load(std::memory_order_relaxed),
                                          ServerState.ThreadSocketIdle, ServerState.BaseSocketIdle);
  TWinSocketStream upstream_stream(&upstream, timeout);
  // A failure here leaves the client unanswered; the caller reports it.
  WriteText(direct ? std::string_view(parsed->DirectRequest) : std::string_view(request),
            upstream_stream);
  // Each chunk goes from this buffer to the client as it arrives; only a
  // storable answer is copied anywhere else. Once nothing more of it is
  // kept (too long to store, its head taken for the log), the rest goes
  // from socket to socket without coming into this process at all.
  char buffer[kRelayBufferSize];
  AnswerBuffer answer(get, ServerState.MaxSaveSize);
  bool received = false;
  std::string head;  // the answer's first bytes, for the access log only
  KernelPipe pipe;
  bool can_pass = true;     // false once the sockets turn out not to splice
  bool client_there = true;  // false once the client did not take a chunk
  // A negative time-out gives the server no time at all. Otherwise the
  // receive itself waits (up to the time-out) only when no data is there.
  while (timeout >= 0) {
    const bool head_taken = !log.enabled() || head.size() >= kLogHeadBytes;
    if (received && !answer.kept() && head_taken && can_pass && client_there) {
      const int n = PassChunk(upstream_stream, client, pipe, &client_there);
      if (n < 0) {
        can_pass = false;
        continue;
      }
      if (n == 0) break;
      Bump(ServerState.ExternalBytes, n);
      Bump(ServerState.ClientBytes, n);
      answer.AddUnkept(n);
      continue;
    }
    int n = 0;
    try {
      n = upstream_stream.ReadSome(buffer, kRelayBufferSize, &client);
    } catch (const Error&) {
      n = 0;  // a broken upstream ends the answer like a closed one
    }
    if (n <= 0) break;
    received = true;
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    Bump(ServerState.ExternalBytes, n);
    try {
      // Held back by the kernel only while the next chunk comes at once:
      // the read pushes it before it waits for the server, and the close
      // sends the last one together with the end of stream. The client
      // gets larger segments and is woken fewer times.
      const int sent = client.WriteBlockMore(chunk.data(), n);
      if (sent < n) client_there = false;
    } catch (const Error&) {
      // A client that went away does not stop the relay: the answer is
      // still counted, recorded and may be stored.
      client_there = false;
    }
    Bump(ServerState.ClientBytes, n);
    answer.Add(chunk);
    if (log.enabled() && head.size() < kLogHeadBytes) {
      head.append(chunk.substr(0, kLogHeadBytes - head.size()));
    }
  }
  if (!received) {
    log.Composed("TCP_MISS", SendUnreachablePage(*parsed, client));
    return;
  }
  log.Answer("TCP_MISS", head, answer.length());
  // Received and Sent are 32-bit counts that wrap, like the table's fields.
  RecordClientTraffic(client_address, static_cast<uint32_t>(request.size()),
                      static_cast<uint32_t>(static_cast<uint64_t>(answer.length())));
  // The client's end comes before the server's: the server has closed its
  // side already (or fallen silent), and finishing that close costs this
  // thread a round of the server's TCP work, which the client need not wait
  // for. Nor need it wait for the store's disk or database work: the page is
  // in flight to the cache first, so a request that follows at once finds it.
  if (get && answer.kept() && ServerState.MinSaveSize < answer.length() &&
      answer.length() < ServerState.MaxSaveSize) {
    CachePageInFlight page(parsed->PageCrc, answer.TakeBytes());
    client.connection()->CloseConnection();
    log.Write();  // lines in the order the clients saw their answers end
    page.Store();
    return;
  }
  client.connection()->CloseConnection();
}

}  // namespace zelt
