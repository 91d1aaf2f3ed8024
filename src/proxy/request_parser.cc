#include "proxy/request_parser.h"

#include <arpa/inet.h>

#include "cache/page_key.h"
#include "core/code_page.h"
#include "core/int_conv.h"

namespace zelt {

int TextPos(std::string_view needle, std::string_view text) {
  if (text.empty()) return 0;
  const size_t at = text.find(needle);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string_view SubText(std::string_view text, int64_t start, int64_t count) {
  const auto length = static_cast<int64_t>(text.size());
  if (start < 1) start = 1;
  if (text.empty() || start > length || count < 0) return {};
  if (count > length - start + 1) count = length - start + 1;
  return text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
}

bool IsDottedAddress(std::string_view text) {
  for (const char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

bool HostTextUsable(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  const std::string text(host);
  in_addr address{};
  // inet_pton takes exactly four dotted decimals of 0 to 255 without leading
  // zeros: the one spelling of an address that says which address it is.
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1) return true;
  // Any other text the resolver reads as a number is an address that the
  // text does not say.
  return ::inet_aton(text.c_str(), &address) == 0;
}

std::optional<ParsedRequest> ParseRequest(std::string_view request) {
  ParsedRequest parsed;
  const int64_t p1 = TextPos("//", request);
  const int64_t p2 = TextPos(" HTTP/", request);
  parsed.UrlText = SubText(request, p1 + 2, p2 - p1 - 2);
  parsed.PageCrc = static_cast<int32_t>(StringCrc(AnsiUpper(parsed.UrlText)));

  const std::string_view url = parsed.UrlText;
  const int64_t p3 = TextPos("/", url);
  std::string_view host = SubText(url, 1, p3 - 1);
  parsed.Path = SubText(url, p3, static_cast<int64_t>(url.size()) - p3 + 1);

  const int64_t p4 = TextPos(":", host);
  if (p4 != 0) {
    const std::optional<int32_t> port =
        ParseInteger(SubText(host, p4 + 1, static_cast<int64_t>(host.size()) - p4));
    if (!port) return std::nullopt;
    parsed.UrlPort = *port;
    host = SubText(host, 1, p4 - 1);
  }
  if (IsDottedAddress(host)) {
    parsed.HostAddress = host;
  } else {
    parsed.HostName = host;
  }

  // With no blank the method part is empty; with no " HTTP/" the tail is the
  // whole request again (position 0 clips to the first byte).
  const int64_t p5 = TextPos(" ", request);
  const int64_t p6 = TextPos(" HTTP/", request);
  const std::string_view head = SubText(request, 1, p5);
  const std::string_view tail = SubText(request, p6, static_cast<int64_t>(request.size()) - p6 + 1);
  parsed.DirectRequest.reserve(head.size() + parsed.Path.size() + tail.size());
  parsed.DirectRequest.append(head).append(parsed.Path).append(tail);
  return parsed;
}

}  // namespace zelt

namespace zelt {

std::string MasterRequest(std::string_view request, const ParsedRequest& parsed) {
  const int64_t version = TextPos(" HTTP/", request);
  const int64_t blank = TextPos(" ", request);
  if (version == 0 || blank == 0 || blank > version) return std::string(request);
  std::string out(SubText(request, 1, blank));
  out.append("http://").append(parsed.UrlText);
  out.append(SubText(request, version, static_cast<int64_t>(request.size()) - version + 1));
  return out;
}

}  // namespace zelt
