#pragma once
// The replies that the proxy composes itself: an HTTP/1.0 "200 OK" envelope
// around an HTML body (error pages carry 200 too), the error page around a
// message, and the message that explains an unreachable page. All texts are
// Windows-1251 bytes and every length counts those bytes.
//
// The builders are pure functions of their arguments and of ServerState
// values fixed after start-up (ServerVersion, ProxyMode, MasterProxyServer,
// MasterProxyPort): any number of client threads call them at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/code_page.h"
#include "net/socket_layer.h"

namespace zelt {

// The messages that request handling and the administrator commands send.
inline constexpr auto kParseFailureMessage = Cp1251("Полученный запрос не поддается анализу.");
inline constexpr auto kNoAdminRightsMessage = Cp1251("Ваш компьютер не имеет прав администратора.");
inline constexpr auto kAccessDeniedMessage =
    Cp1251("Доступ к данной странице Вашему компьютеру запрещен.");
inline constexpr auto kUnknownAdminCommandMessage = Cp1251("Неизвестная команда администратора.");

// Writes the whole text with one WriteBlock and ignores the count it returns
// (a write that times out loses the rest); empty text writes nothing.
// Throws SocketError when the write fails.
void WriteText(std::string_view text, TWinSocketStream& stream);

// The reply: status line, "Server: ZELT", "Content-Type: text/html",
// "Content-Length: <bytes of body>", an empty "Content:" line, the empty
// line, then the body.
// `status` ("403 Forbidden") is for the answers to a CONNECT that opens no
// tunnel, which must not look like success.
std::string WrapReply(std::string_view body, std::string_view status = "200 OK");

// The closing lines shared by the error page and the statistics pages: the
// server's name and ServerVersion, the maker line, "</CENTER></BODY></HTML>".
std::string PageFooter();

// WrapReply of the error page around `message`, which goes in as it is.
std::string BuildErrorReply(std::string_view message, std::string_view status = "200 OK");

// WriteText(BuildErrorReply(message), stream); throws as WriteText does.
void SendErrorPage(std::string_view message, TWinSocketStream& stream);

// The page explaining that `path` on `host_text`, port `port`, could not be
// fetched, naming the route that was tried (direct, or the master proxy).
// The host, the path and the master proxy's name come from outside (the
// URL, the settings file) and are escaped as HTML here, so a crafted URL
// cannot put markup into a page that the browser shows under that site.
std::string UnreachableMessage(std::string_view host_text, int32_t port, std::string_view path);

// `text` with & < > " written as &amp; &lt; &gt; &quot;.
std::string HtmlEscape(std::string_view text);

}  // namespace zelt
