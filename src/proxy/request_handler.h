#pragma once
// Request handling: what the proxy does with one client connection once
// data has arrived on it. HandleRequest (request_handler.cc) is a short
// list of named steps: read the whole header block, parse it, answer the
// administrator, refuse what the rules forbid, answer from the cache,
// connect upstream, send the request (its body passes as it comes), relay
// the answer until its framing says it is complete (or the server closes
// or falls silent), finish. A CONNECT leaves the list after the read for
// the tunnel's own steps (tunnel.h). Each request takes exactly one way
// out:
//
// | way out                       | reply                      | RequestCount | bytes counted |
// client record | stored |
// |-------------------------------|----------------------------|--------------|---------------|---------------|--------|
// | < 4 bytes, or the client      | none                       | no           | no            | no
// | no     | |   stops in its header block   |                            |              | | | | |
// header block over 10000 bytes,| parse-failure page         | no           | no            | no |
// no     | |   bad port, unusable framing  |                            |              | | | | |
// administrator, right client   | the command's page         | no           | no            | no |
// no     | | administrator, other client   | no-rights page             | no           | no | no |
// no     | | access refused                | access-denied page         | no           | no | no |
// no     | | cache hit                     | the stored page            | +1           | client
// only   | yes           | no     | | host, port or target unusable,| unreachable page           |
// +1           | no            | no            | no     | |   or connect failed           | | | |
// |        | | nothing received              | unreachable page           | +1           | no | no
// | no     | | answer relayed                | the answer, as it comes    | +1           | both |
// yes           | a whole, shareable GET answer in the size window | | upstream send failed | none
// (the caller reports)  | +1           | no            | no            | no     |
//
// Runs on the client thread of its connection, any number at once. The
// counters of ServerState are relaxed atomics; the client table and the
// cache guard themselves. Each request owns its upstream connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "net/socket_layer.h"

namespace zelt {

inline constexpr int kRelayBufferSize = 10000;

// Serves one request that has arrived on `client` (time-out 20000 ms),
// coming from `client_address` (dotted IPv4). Writes at most one reply. A
// relayed answer's connection is closed here, as soon as the answer is
// complete (before its page is stored); the caller closes it on every other
// way out. Throws SocketError only when sending the request upstream fails
// (the client then gets no reply); the upstream connection is closed on
// every path.
void HandleRequest(TWinSocketStream& client, const std::string& client_address);

// How long the relay waits for upstream data, in ms: active_threads x
// thread_idle + base_idle, wrapping like signed 32-bit arithmetic (a
// negative result makes the relay give up at once).
int32_t UpstreamTimeout(int32_t active_threads, int32_t thread_idle, int32_t base_idle);

// The answer of one upstream request as the finish step needs it: its full
// length, and its bytes only while a cache store may still want them (a GET
// shorter than max_save_size). Past that the bytes kept so far are let go
// and the rest is only counted, so a download of any size costs no memory.
class AnswerBuffer {
 public:
  AnswerBuffer(bool keep, int32_t max_save_size) : keeping_(keep), max_save_size_(max_save_size) {}

  void Add(std::string_view chunk);
  // Makes room at once for an answer that will be `total` bytes long, when
  // it is to be kept: one allocation instead of one per doubling.
  void Expect(int64_t total);
  // Counts bytes of an answer no longer kept (kept() is false).
  void AddUnkept(int64_t count);

  int64_t length() const { return length_; }
  // Whether bytes() holds the whole answer.
  bool kept() const { return keeping_; }
  const std::string& bytes() const { return bytes_; }
  // The kept bytes, leaving this buffer empty.
  std::string TakeBytes() { return std::move(bytes_); }

 private:
  bool keeping_;
  const int32_t max_save_size_;
  int64_t length_ = 0;
  std::string bytes_;
};

}  // namespace zelt
