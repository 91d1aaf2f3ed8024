#pragma once
// What passes between the steps of request handling (request_handler.cc)
// and of a tunnel (tunnel.cc): one value per request, on the request's
// client thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "cache/cache_dispatch.h"
#include "net/http_framing.h"
#include "net/socket_layer.h"
#include "net/splice_relay.h"
#include "proxy/request_handler.h"
#include "proxy/request_log.h"
#include "proxy/request_parser.h"

namespace zelt {

// What passes between the steps of one request, from its first byte to the
// end of its answer.
struct Exchange {
  Exchange(TWinSocketStream& client_stream, const std::string& address)
      : client(client_stream), client_address(address) {}

  TWinSocketStream& client;
  const std::string& client_address;
  // As read: the header block and whatever came after it in the same reads.
  std::string request;
  size_t head_size = 0;           // of the header block, at the start of `request`
  std::optional<RequestLog> log;  // from the first 4 bytes on
  std::optional<ParsedRequest> parsed;
  std::string host_text;
  bool get = false;                        // the request starts with "GET ": it may be cached
  BodyFraming body = BodyFraming::None();  // the request's, as its header block frames it
  int64_t request_bytes = 0;               // received of the request: its header block and body
  // What the request says that keeps its answer from the cache: a Host
  // field naming another host than the URL (the origin would answer for
  // that one), a Range, an Authorization.
  bool answer_shareable = true;
  // A GET's page in the cache: looked up, and stored if the answer may be.
  std::optional<PageAddress> page_address;

  // The upstream side, from Connect on.
  bool direct = true;      // the origin server, not the master proxy
  TClientSocket upstream;  // closed by its destructor on every way out
  std::optional<TWinSocketStream> upstream_stream;
  int32_t timeout = 0;  // ms of silence that end the answer

  // The answer, from Relay on.
  std::optional<AnswerBuffer> answer;
  std::optional<AnswerFraming> framing;
  std::string answer_head;    // the answer's first bytes, for the access log only
  KernelPipe pipe;            // for the part of the answer that goes socket to socket
  bool received = false;      // any byte came from upstream
  bool answer_whole = false;  // it ended by its framing or the server's close
  bool can_pass = true;       // false once the sockets turn out not to splice
  bool client_there = true;   // false once the client did not take a chunk
};

}  // namespace zelt
