#pragma once
// Reading a request from the client and taking it apart.
//
// The parse works only on the positions of fixed markers in the raw text
// ("//", " HTTP/", "/", ":", " "): it checks no method, no protocol version
// and no header, and it fails only on a port that is not a number. Every
// other malformed text parses into something by the clipping rules of
// TextPos/SubText and fails later, if at all, at the connection attempt.
//
// Pure functions of their arguments (plus the read-only CrcTable): any
// number of client threads call them at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelt {

struct ParsedRequest {
  std::string UrlText;        // after the first "//", before the first " HTTP/"
  int32_t PageCrc = 0;        // StringCrc of UrlText, ANSI upper-cased
  std::string HostAddress;    // the host when it passes IsDottedAddress, else empty
  std::string HostName;       // the host when it does not, else empty
  std::string Path;           // UrlText from its first "/" on
  int32_t UrlPort = 80;       // 80 when the host part has no ":"
  std::string DirectRequest;  // the request with the absolute URL replaced by Path

  // HostAddress followed by HostName: the host exactly as written in the URL.
  std::string HostText() const { return HostAddress + HostName; }
};

// The fields of `request`, or nothing when the URL's port is not an integer.
std::optional<ParsedRequest> ParseRequest(std::string_view request);

// The request as it goes to a master proxy: its request line says
// "http://" + UrlText, the URL that was checked and keyed, whatever the
// client wrote there (an origin-form line with "//" in its query names
// another host in its Host field than the one checked). A request line
// that says exactly that already comes back byte for byte; a request
// without " HTTP/" comes back as it is.
std::string MasterRequest(std::string_view request, const ParsedRequest& parsed);

// True when every byte of `text` is '.' or a digit (the empty text too);
// such a host text goes to the socket layer as an address, any other as a
// name to resolve.
bool IsDottedAddress(std::string_view text);

// Whether a host text may go to name resolution and a connection: no NUL,
// control byte, blank or byte above 127, not empty, and a numeric host only
// as four dotted decimals without leading zeros. "0x7f.1", "2130706433",
// "127.1" or "0177.0.0.1" all mean 127.0.0.1 to the resolver, and would
// pass an access rule written for that address.
bool HostTextUsable(std::string_view host);

// Whether `port` (from a URL) is a TCP port, 1 to 65535.
inline bool PortUsable(int32_t port) { return port >= 1 && port <= 65535; }

// 1-based position of the first `needle` in `text`, 0 when absent or when
// `text` is empty.
int TextPos(std::string_view needle, std::string_view text);

// The clipped substring of `text`: `start` below 1 counts as 1; a start past
// the end, a negative count or an empty text give the empty text; a count
// reaching past the end is cut there. Never fails.
std::string_view SubText(std::string_view text, int64_t start, int64_t count);

}  // namespace zelt
