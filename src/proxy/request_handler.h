#pragma once
// Request handling: what the proxy does with one client connection once
// data has arrived on it. It reads and parses the request and takes exactly
// one way out: ignore a request that is too short, refuse one that cannot be
// parsed, run or refuse an administrator command, refuse what the access
// rules forbid, serve a GET from the cache, or fetch from the origin server
// (ProxyMode 1) or the master proxy (ProxyMode 2) and relay the answer
// chunk by chunk as it arrives. The answer is never interpreted: it ends
// when the upstream side closes or falls silent.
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
