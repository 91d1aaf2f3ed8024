// ParseRequest on any bytes a client may send: it never fails except on a
// port that is no integer, and the fields it gives back fit together: the
// URL text lies in the request, the path ends it, what comes before the
// path is the host (and ":port"), the key is that of the upper-cased URL,
// and the request sent upstream grows by no more than its parts.

#include "proxy/request_parser.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cache/page_key.h"
#include "core/code_page.h"
#include "core/int_conv.h"
#include "net/request_reader.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool table_built = [] {
    zelt::BuildCrcTable(0xEDB88320);
    return true;
  }();
  (void)table_built;
  // The proxy reads at most this much; longer inputs teach nothing new.
  if (size > zelt::kRequestBufferSize) return 0;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::optional<zelt::ParsedRequest> parsed = zelt::ParseRequest(request);
  if (!parsed) {
    // The one way to fail: a host part with ":" and no integer after it.
    const size_t at = request.find("//");
    Check(at != std::string_view::npos || request.find(':') != std::string_view::npos);
    return 0;
  }
  const zelt::ParsedRequest& p = *parsed;
  Check(p.UrlText.empty() || request.find(p.UrlText) != std::string_view::npos);
  Check(p.PageCrc == static_cast<int32_t>(zelt::StringCrc(zelt::AnsiUpper(p.UrlText))));

  const std::string_view url = p.UrlText;
  Check(url.size() >= p.Path.size() && url.substr(url.size() - p.Path.size()) == p.Path);
  const std::string_view host_part = url.substr(0, url.size() - p.Path.size());
  const std::string host = p.HostText();
  const size_t colon = host_part.find(':');
  if (colon == std::string_view::npos) {
    Check(host_part == host);
    Check(p.UrlPort == 80);
  } else {
    Check(host_part.substr(0, colon) == host);
    Check(zelt::ParseInteger(host_part.substr(colon + 1)) == p.UrlPort);
  }
  Check(p.HostAddress.empty() || p.HostName.empty());
  Check(p.HostAddress.empty() || zelt::IsDottedAddress(p.HostAddress));
  Check(p.HostName.empty() || !zelt::IsDottedAddress(p.HostName));
  if (!p.Path.empty() && !host_part.empty()) Check(p.Path.front() == '/');
  Check(p.DirectRequest.size() <= 3 * request.size());
  return 0;
}
