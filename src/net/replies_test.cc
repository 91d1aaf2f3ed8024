/*
 * Checks the reply builders byte for byte against pages assembled independently from UTF-8 text by
 * the run-time converter, then sends one error page over a socketpair. The helpers Envelope,
 * ErrorPage and Unreachable mirror WrapReply, BuildErrorReply and UnreachableMessage piece by
 * piece. The fixture resets the ServerState fields those builders read, since ServerState is
 * shared by every test.
 */
#include "net/replies.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/code_page.h"
#include "core/server_state.h"
#include "core/version_number.h"

namespace zelt {
namespace {

// The expected pages are built from their texts by the run-time converter,
// whose every byte core/code_page_test holds against the C library's.
std::string W(const std::string& utf8) { return Cp1251FromUtf8(utf8); }

// This covers only the "200 OK" status, and Content-Length here counts the body's bytes after
// conversion.
std::string Envelope(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nServer: ZELT\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent:\r\n\r\n" + body;
}

// ZELT_VERSION joins as a literal; it matches because SetUp stores the same value in
// ServerState.ServerVersion.
std::string ErrorPage(const std::string& message) {
  return W("<HTML><BODY><H2>Ответ proxy-сервера: Ошибка</H2><HR><P>") + message +
         "<P><HR><P><CENTER>" + W("Сервер: ZELT, версия ") + ZELT_VERSION "<BR>" +
         W("Разработка: команда Zelt<BR>") + "</CENTER></BODY></HTML>";
}

// The port comes as text, and route is the method text, already converted.
std::string Unreachable(const std::string& path, const std::string& host, const std::string& port,
                        const std::string& route) {
  return W("Запрашиваемая страница \"<B>") + path + W("</B>\" с сервера \"<B>") + host +
         W("</B>\" через порт <B>") + port + W("</B> не может быть получена.") +
         W("<P>Используемый метод получения страницы: <B>") + route +
         W("</B><P>Возможные причины:<UL><LI>неправильно указано имя сервера или страницы;"
           "<LI>нужный Вам сервер временно не работает;<LI>не работает внешний канал.</UL>");
}

class RepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerState.ServerVersion = ZELT_VERSION;
    // ProxyMode 1 selects the direct route; tests that need the master proxy set mode 2
    // themselves.
    ServerState.ProxyMode = 1;
    ServerState.MasterProxyServer.clear();
    ServerState.MasterProxyPort = 0;
  }
};

TEST_F(RepliesTest, EnvelopeCountsBytesOfTheBody) {
  EXPECT_EQ(WrapReply(""),
            "HTTP/1.0 200 OK\r\nServer: ZELT\r\nContent-Type: text/html\r\n"
            "Content-Length: 0\r\nContent:\r\n\r\n");
  const std::string russian = W("Доступ");  // six letters, six bytes
  EXPECT_EQ(WrapReply(russian),
            "HTTP/1.0 200 OK\r\nServer: ZELT\r\nContent-Type: text/html\r\n"
            "Content-Length: 6\r\nContent:\r\n\r\n" +
                russian);
  // An embedded NUL is counted like any other byte, giving Content-Length 3.
  const std::string binary("a\0b", 3);
  EXPECT_EQ(WrapReply(binary), Envelope(binary));
}

TEST_F(RepliesTest, EachErrorPageByteForByte) {
  const struct {
    std::string_view message;
    const char* utf8;
  } kMessages[] = {
      {kParseFailureMessage, "Полученный запрос не поддается анализу."},
      {kNoAdminRightsMessage, "Ваш компьютер не имеет прав администратора."},
      {kAccessDeniedMessage, "Доступ к данной странице Вашему компьютеру запрещен."},
      {kUnknownAdminCommandMessage, "Неизвестная команда администратора."},
  };
  for (const auto& m : kMessages) {
    // Each constant must equal its UTF-8 text converted at run time, so the compile-time and
    // run-time converters agree.
    EXPECT_EQ(std::string(m.message), W(m.utf8));
    EXPECT_EQ(BuildErrorReply(m.message), Envelope(ErrorPage(W(m.utf8)))) << m.utf8;
  }
  // The message goes in as it is, markup and all.
  EXPECT_EQ(BuildErrorReply("<B>&</B>"), Envelope(ErrorPage("<B>&</B>")));
}

TEST_F(RepliesTest, UnreachableMessageInBothModes) {
  EXPECT_EQ(UnreachableMessage("somehost", 8080, "/a/b.html?x=1"),
            Unreachable("/a/b.html?x=1", "somehost", "8080",
                        W("прямая связь с запрашиваемым сервером.")));
  // Empty host and path leave the quotes empty, and port -1 is printed as "-1".
  EXPECT_EQ(UnreachableMessage("", -1, ""),
            Unreachable("", "", "-1", W("прямая связь с запрашиваемым сервером.")));

  ServerState.ProxyMode = 2;
  ServerState.MasterProxyServer = "10.0.0.1";
  ServerState.MasterProxyPort = 8080;
  EXPECT_EQ(UnreachableMessage("somehost", 80, "/"),
            Unreachable("/", "somehost", "80", W("связь через ") + "10.0.0.1:8080."));
  EXPECT_EQ(BuildErrorReply(UnreachableMessage("somehost", 80, "/")),
            Envelope(ErrorPage(
                Unreachable("/", "somehost", "80", W("связь через ") + "10.0.0.1:8080."))));
}

// Regression: the host and path come from the request and used to go into
// the page raw, so a crafted URL could run script under the requested site.
TEST_F(RepliesTest, UnreachableMessageEscapesWhatComesFromOutside) {
  ServerState.ProxyMode = 2;
  // The master proxy's name carries every escaped character; the expected text shows it escaped
  // while the port stays bare.
  ServerState.MasterProxyServer = "m<1>&\"";
  ServerState.MasterProxyPort = 3128;
  const std::string message =
      UnreachableMessage("h<script>", 80, "/<script>alert(\"x\")</script>?a=1&b=2");
  // Traced: < becomes &lt;, > becomes &gt;, the quotes become &quot; and the & between a=1 and b=2
  // becomes &amp;, while ? and = stay as they are.
  EXPECT_EQ(message, Unreachable("/&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;?a=1&amp;b=2",
                                 "h&lt;script&gt;", "80",
                                 W("связь через ") + "m&lt;1&gt;&amp;&quot;:3128."));
  const std::string reply = BuildErrorReply(message);
  EXPECT_EQ(reply, Envelope(ErrorPage(message)));  // the length counts escaped bytes
  EXPECT_EQ(HtmlEscape(std::string("a'b\xE0\0", 5)),
            std::string("a'b\xE0\0", 5));  // nothing else changes
}

TEST_F(RepliesTest, WriteTextSendsTheWholeTextOnce) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The connection owns fds[0] and closes it; fds[1] is read here and closed by hand.
  SocketConnection connection(fds[0]);
  TWinSocketStream stream(&connection, 20000);
  WriteText("", stream);  // writes nothing
  SendErrorPage(kAccessDeniedMessage, stream);
  // Closing first lets the read loop see end of stream, with read returning 0, instead of
  // blocking.
  connection.CloseConnection();
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[1]);
  // One error page arriving whole shows that the empty WriteText before it sent nothing.
  EXPECT_EQ(received,
            Envelope(ErrorPage(W("Доступ к данной странице Вашему компьютеру запрещен."))));
  EXPECT_THROW(WriteText("x", stream), SocketError);  // closed: the failure reaches the caller
}

}  // namespace
}  // namespace zelt
