// The unreachable page built around names that come from outside (the
// host and path of any request, the master proxy's name from the settings
// file): in the page they are text, never markup. Each inserted name holds
// no raw '<', '>' or '"', every '&' starts one of the four escapes, and
// reading the escapes back gives the name as it came. Content-Length always
// counts the body that follows.
//
// Input: a byte whose low bit picks the route (direct or master proxy),
// the master proxy's name up to the first NUL, then the request.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cache/page_key.h"
#include "core/code_page.h"
#include "core/server_state.h"
#include "core/version_number.h"
#include "net/replies.h"
#include "net/request_reader.h"
#include "proxy/request_parser.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr auto kPageLead = zelt::Cp1251("Запрашиваемая страница \"<B>");
constexpr auto kServerLead = zelt::Cp1251("</B>\" с сервера \"<B>");
constexpr auto kPortLead = zelt::Cp1251("</B>\" через порт <B>");
constexpr auto kMasterLead = zelt::Cp1251("<B>связь через ");

// Takes the inserted text at `*pos` up to the next '<' (or the end), checks
// that it is escaped text and returns it read back.
std::string TakeInserted(std::string_view page, size_t* pos, size_t end) {
  std::string plain;
  size_t i = *pos;
  for (; i < end && page[i] != '<'; ++i) {
    const char c = page[i];
    Check(c != '>' && c != '"');
    if (c != '&') {
      plain.push_back(c);
      continue;
    }
    const std::string_view rest = page.substr(i);
    if (rest.starts_with("&amp;")) {
      plain.push_back('&');
      i += 4;
    } else if (rest.starts_with("&lt;")) {
      plain.push_back('<');
      i += 3;
    } else if (rest.starts_with("&gt;")) {
      plain.push_back('>');
      i += 3;
    } else if (rest.starts_with("&quot;")) {
      plain.push_back('"');
      i += 5;
    } else {
      std::abort();  // a raw '&'
    }
  }
  *pos = i;
  return plain;
}

void Expect(std::string_view page, size_t* pos, std::string_view piece) {
  Check(page.substr(*pos, piece.size()) == piece);
  *pos += piece.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    zelt::BuildCrcTable(0xEDB88320);
    zelt::ServerState.ServerVersion = ZELT_VERSION;
    zelt::ServerState.MasterProxyPort = 3128;
    return true;
  }();
  (void)ready;
  if (size < 1 || size > zelt::kRequestBufferSize) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = input.find('\0');
  const std::string_view master = input.substr(0, nul);
  const std::string_view request =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  zelt::ServerState.ProxyMode = (data[0] & 1) ? 2 : 1;
  zelt::ServerState.MasterProxyServer = std::string(master);

  const std::optional<zelt::ParsedRequest> parsed = zelt::ParseRequest(request);
  if (!parsed) return 0;
  const std::string reply = zelt::BuildErrorReply(
      zelt::UnreachableMessage(parsed->HostText(), parsed->UrlPort, parsed->Path));

  // The envelope: Content-Length is the count of bytes after the blank line.
  const size_t body_at = reply.find("\r\n\r\n");
  Check(body_at != std::string::npos);
  const std::string_view head = std::string_view(reply).substr(0, body_at);
  const std::string_view body = std::string_view(reply).substr(body_at + 4);
  const std::string_view length_field = "\r\nContent-Length: ";
  const size_t length_at = head.find(length_field);
  Check(length_at != std::string_view::npos);
  const std::string_view length_text =
      head.substr(length_at + length_field.size(),
                  head.find("\r\n", length_at + 2) - length_at - length_field.size());
  Check(length_text == std::to_string(body.size()));

  // The names, each where it belongs and each as escaped text.
  size_t pos = body.find(kPageLead.view());
  Check(pos != std::string_view::npos);
  pos += kPageLead.size;
  Check(TakeInserted(body, &pos, body.size()) == parsed->Path);
  Expect(body, &pos, kServerLead);
  Check(TakeInserted(body, &pos, body.size()) == parsed->HostText());
  Expect(body, &pos, kPortLead);
  if (zelt::ServerState.ProxyMode == 2) {
    pos = body.find(kMasterLead.view(), pos);
    Check(pos != std::string_view::npos);
    pos += kMasterLead.size;
    // The name runs up to the ":port." that follows it.
    const std::string_view tail = ":3128.</B>";
    const size_t end = body.find(tail, pos);
    Check(end != std::string_view::npos);
    size_t at = pos;
    Check(TakeInserted(body, &at, end) == master && at == end);
  }
  return 0;
}
