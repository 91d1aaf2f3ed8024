#include "net/request_reader.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "net/http_framing.h"

namespace zelt {

std::string ReadRequest(TWinSocketStream& client) {
  // A browser sends a long header block (cookies) in several segments, and
  // a client typed by hand line by line: the wait is for the whole block.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(client.timeout_ms(), 0));
  std::string request;
  char buffer[kRequestBufferSize];
  while (request.size() < static_cast<size_t>(kRequestBufferSize)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) break;
    TWinSocketStream rest_of_wait(client.connection(), static_cast<int>(left));
    const int n =
        rest_of_wait.ReadSome(buffer, kRequestBufferSize - static_cast<int>(request.size()));
    if (n <= 0) break;
    // The empty line may straddle two reads.
    const size_t search_from = request.size() < 3 ? 0 : request.size() - 3;
    request.append(buffer, static_cast<size_t>(n));
    if (HeaderBlockEnd(std::string_view(request).substr(search_from)) != std::string_view::npos) {
      break;
    }
  }
  return request;
}

}  // namespace zelt
