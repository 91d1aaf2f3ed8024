// The statistics pages in a real browser: headless Chromium, with zelt as
// its proxy, opens the server page, follows its link to the client page,
// and the text it rendered is checked, Cyrillic included. The page carries
// no charset, so this shows that a browser reads the Windows-1251 bytes as
// meant. With ZELT_SCREENSHOT_DIR set, both pages are saved there as PNG.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/version_number.h"
#include "support/loopback.h"
#include "support/proxy_cdp.h"
#include "support/proxy_fixture.h"

namespace zelt::test {
namespace {

void SaveScreenshot(const std::string& png, const char* name) {
  const char* dir = std::getenv("ZELT_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << png;
}

TEST(AdminBrowserTest, ServerPageAndItsLinkInChromium) {
  if (FindChromium().empty())
    FAIL() << "chromium is not installed (scripts/deps.sh --test installs it)";
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello";
  TestOrigin origin(TestOrigin::Fixed(answer));
  // The browser connects from 127.0.0.1, so that is the administrator. Only
  // requests for 127.0.0.1 are let through, so nothing the browser might ask
  // for on its own leaves this machine.
  ProxyUnderTest proxy(
      "[Access]\nDefault=0\nOpen=*&127.0.0.1#\nAdminHost=127.0.0.1\nAdminPort=33333\n",
      "Caching=1\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();
  for (const char* client : {"127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
    ASSERT_EQ(proxy.Exchange(ProxyRequest("GET", origin.port(), "/index.html"), client), answer);
  }

  // No name the browser asks for on its own is looked up off the machine.
  HeadlessBrowser browser(proxy.port(),
                          {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"});
  ASSERT_TRUE(browser.ready()) << browser.error();
  ASSERT_TRUE(browser.Navigate("http://127.0.0.1:33333/MAINSTAT"));
  const std::string server = browser.Evaluate("document.body.innerText");
  for (const char* text :
       {"Статистика сервера", "Текущее время на сервере:", "Подключено хостов:\t3",
        "Получено из внешнего канала, байт:", "Кэширование страниц:\tчерез файловую систему",
        "Время нахождения в кэше:\t03:00:00", "Сервер: ZELT, версия " ZELT_VERSION}) {
    EXPECT_NE(server.find(text), std::string::npos) << text << "\nin:\n" << server;
  }
  EXPECT_EQ(browser.Evaluate("document.characterSet"), "windows-1251");
  SaveScreenshot(browser.Screenshot(), "admin-mainstat.png");

  ASSERT_TRUE(browser.EvaluateAndWaitForLoad("document.querySelector('a').click()"));
  EXPECT_EQ(browser.Evaluate("location.href"), "http://127.0.0.1:33333/HostStat");
  const std::string clients = browser.Evaluate("document.body.innerText");
  for (const char* text :
       {"Статистика клиентов", "Хост\tПринято\tОтослано\tНачало работы\tПоследнее обращение",
        "127.0.0.7\t", "127.0.0.8\t", "127.0.0.9\t"}) {
    EXPECT_NE(clients.find(text), std::string::npos) << text << "\nin:\n" << clients;
  }
  // The rows' colours as the browser applied them: white, light yellow, white.
  EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('tr')].slice(1)"
                             ".map(r => getComputedStyle(r).backgroundColor).join(' ')"),
            "rgb(255, 255, 255) rgb(255, 255, 204) rgb(255, 255, 255)");
  SaveScreenshot(browser.Screenshot(), "admin-hoststat.png");
}

}  // namespace
}  // namespace zelt::test
