/*
 * Builds the proxy's own replies as Windows-1251 bytes: UnreachableMessage or a message constant
 * gives the text, BuildErrorReply sets it between the page head and PageFooter, WrapReply adds the
 * status line and headers, and WriteText sends the result. Only HtmlEscape alters outside text;
 * every other step appends bytes unchanged.
 */
#include "net/replies.h"

#include "core/server_state.h"

namespace zelt {
namespace {

constexpr auto kErrorPageHead = Cp1251("<HTML><BODY><H2>Ответ proxy-сервера: Ошибка</H2><HR><P>");
constexpr std::string_view kErrorPageMiddle = "<P><HR><P><CENTER>";
constexpr auto kServerLine = Cp1251("Сервер: ZELT, версия ");
constexpr auto kMakerLine = Cp1251("Разработка: команда Zelt<BR>");

constexpr auto kUnreachablePage = Cp1251("Запрашиваемая страница \"<B>");
constexpr auto kUnreachableServer = Cp1251("</B>\" с сервера \"<B>");
constexpr auto kUnreachablePort = Cp1251("</B>\" через порт <B>");
constexpr auto kUnreachableEnd = Cp1251("</B> не может быть получена.");
constexpr auto kMethod = Cp1251("<P>Используемый метод получения страницы: <B>");
constexpr auto kDirectRoute = Cp1251("прямая связь с запрашиваемым сервером.");
constexpr auto kMasterRoute = Cp1251("связь через ");
constexpr auto kReasons = Cp1251(
    "</B><P>Возможные причины:<UL><LI>неправильно указано имя сервера или страницы;"
    "<LI>нужный Вам сервер временно не работает;<LI>не работает внешний канал.</UL>");

}  // namespace

void WriteText(std::string_view text, TWinSocketStream& stream) {
  // The early return also keeps empty text sent to a closed connection from throwing, as Write
  // would.
  if (text.empty()) return;
  stream.WriteBlock(text.data(), static_cast<int>(text.size()));
}

std::string WrapReply(std::string_view body, std::string_view status) {
  std::string reply;
  // With "200 OK" the headers take 86 bytes plus the length's digits, so the reply usually fits
  // one allocation.
  reply.reserve(body.size() + 120);
  reply.append("HTTP/1.0 ").append(status).append("\r\n");
  reply.append("Server: ZELT\r\n");
  reply.append("Content-Type: text/html\r\n");
  reply.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  reply.append("Content:\r\n\r\n");
  reply.append(body);
  return reply;
}

std::string PageFooter() {
  std::string footer(kServerLine);
  footer.append(ServerState.ServerVersion).append("<BR>");
  footer.append(kMakerLine);
  footer.append("</CENTER></BODY></HTML>");
  return footer;
}

std::string BuildErrorReply(std::string_view message, std::string_view status) {
  std::string body(kErrorPageHead);
  // The message is not escaped here; UnreachableMessage's result arrives already escaped.
  body.append(message).append(kErrorPageMiddle).append(PageFooter());
  return WrapReply(body, status);
}

void SendErrorPage(std::string_view message, TWinSocketStream& stream) {
  WriteText(BuildErrorReply(message), stream);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // This is a lower bound only: each escape grows the text, and "&" becomes five bytes.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      // The single quote, NUL and bytes above 0x7F are copied as they are, so Windows-1251 letters
      // survive.
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string UnreachableMessage(std::string_view host_text, int32_t port, std::string_view path) {
  std::string message(kUnreachablePage);
  message.append(HtmlEscape(path)).append(kUnreachableServer);
  message.append(HtmlEscape(host_text)).append(kUnreachablePort);
  // The port is printed signed: a port of -1 shows "-1".
  message.append(std::to_string(port)).append(kUnreachableEnd);
  message.append(kMethod);
  // Only ProxyMode 2 names the master proxy; any other value reads as a direct connection.
  if (ServerState.ProxyMode == 2) {
    message.append(kMasterRoute).append(HtmlEscape(ServerState.MasterProxyServer));
    message.append(":").append(std::to_string(ServerState.MasterProxyPort)).append(".");
  } else {
    message.append(kDirectRoute);
  }
  message.append(kReasons);
  return message;
}

}  // namespace zelt
