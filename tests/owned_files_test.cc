// What the proxy may do to the machine around it: its cache directory may
// be one that holds other files too, a stop under load leaves no page
// behind, it listens only where it is told, and it refuses to be its own
// master proxy.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path, const std::string& text = "mine") {
  std::ofstream(path, std::ios::binary) << text;
}

// Connects to `address`:`port` (any 127.x address works on Linux).
bool Accepts(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  ::close(fd);
  return connected;
}

// Regression: SaveDir=. deleted Zelt.Ini's neighbours (and everything else
// in the working directory) at start, and an existing directory given as
// SaveDir lost every file in it.
TEST(OwnedFilesTest, OnlyPagesAreDeletedFromADirectoryThatHoldsOtherFiles) {
  for (const std::string save_dir : {".", "shared"}) {
    SCOPED_TRACE("SaveDir=" + save_dir);
    ZeltProcess zelt;
    const std::string dir = zelt.work_dir() + "/" + save_dir;
    fs::create_directories(dir + "/a-subdirectory");
    const std::vector<std::string> foreign = {"notes.txt", "123abc",  "Zelt.Ini",
                                              "-.x",       ".hidden", "a-subdirectory/17.X"};
    for (const std::string& name : foreign) Touch(dir + "/" + name);
    Touch(dir + "/17.AAAAAA", "a page left by an earlier run");
    Touch(dir + "/-5.B", "another");
    const int port = FreePort();
    zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\nCaching=1\nSaveDir=" + save_dir +
                  "\n");
    zelt.Start();
    ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
    EXPECT_FALSE(fs::exists(dir + "/17.AAAAAA"));  // pages of an earlier run go
    EXPECT_FALSE(fs::exists(dir + "/-5.B"));
    TestOrigin origin(TestOrigin::Fixed("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_EQ(Exchange(port, ProxyRequest("GET", origin.port(), "/p")),
              "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(zelt.Stop(), 0) << zelt.Stderr();
    for (const std::string& name : foreign) {
      EXPECT_TRUE(fs::exists(dir + "/" + name)) << name << " was deleted";
    }
    EXPECT_TRUE(fs::is_directory(dir));  // not empty: it stays
    size_t pages = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.' && isdigit(static_cast<unsigned char>(name[0])) &&
          name.find('.') != std::string::npos) {
        ++pages;
      }
    }
    EXPECT_EQ(pages, 0u) << "a page was left behind";
  }
}

// Regression: pages whose store was still under way when the stop came
// were written after the directory had been emptied, and stayed.
TEST(OwnedFilesTest, StopUnderLoadLeavesNoPage) {
  TestOrigin origin(TestOrigin::NamedPage());
  ZeltProcess zelt;
  const int port = FreePort();
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\nCaching=1\n");
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !stop && i < 100000; ++i) {
        const std::string path = "/c" + std::to_string(c) + "-" + std::to_string(i);
        if (!Exchange(port, ProxyRequest("GET", origin.port(), path), "127.0.0.1", 5000).empty()) {
          ++answered;
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return answered > 200; }, 30000));
  EXPECT_EQ(zelt.Stop(), 0) << zelt.Stderr();
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_FALSE(fs::exists(zelt.work_dir() + "/SaveData")) << "pages left after the stop";
}

// Regression: the proxy listened on every interface, with no way to choose.
TEST(OwnedFilesTest, ListensOnlyOnTheListenAddress) {
  const struct {
    const char* value;
    const char* written;
    bool on_other_address;
  } kCases[] = {
      {"127.0.0.1", "ListenAddress=127.0.0.1", false},
      {"0.0.0.0", "ListenAddress=0.0.0.0", true},
      {"not an address", "ListenAddress=0.0.0.0", true},  // unusable: the default, written back
      {"127.1", "ListenAddress=0.0.0.0", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    ZeltProcess zelt;
    const int port = FreePort();
    const int metrics = FreePort();
    zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\nListenAddress=" + c.value +
                  "\n[Access]\nMetricsPort=" + std::to_string(metrics) + "\n");
    zelt.Start();
    ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
    ASSERT_TRUE(zelt.WaitListening(metrics)) << zelt.Stderr();
    EXPECT_EQ(Accepts("127.0.0.2", port), c.on_other_address);
    EXPECT_EQ(Accepts("127.0.0.2", metrics), c.on_other_address);
    EXPECT_NE(zelt.ReadIni().find(c.written), std::string::npos) << zelt.ReadIni();
    EXPECT_EQ(zelt.Stop(), 0);
  }
}

// Regression: a master proxy set to the proxy's own port locked it up for
// good, every request going round in a circle.
TEST(OwnedFilesTest, MasterProxyThatIsThisProxyStopsStartUp) {
  for (const char* master : {"127.0.0.1", "localhost", "127.0.0.3"}) {
    SCOPED_TRACE(master);
    ZeltProcess zelt;
    const int port = FreePort();
    zelt.WriteIni("[Options]\nPort=" + std::to_string(port) +
                  "\n[General]\nProxyMode=2\nMasterProxyServer=" + master +
                  "\nMasterProxyPort=" + std::to_string(port) + "\n");
    zelt.Start();
    ASSERT_TRUE(WaitUntil([&] { return !zelt.Running(); }, 15000)) << zelt.Stderr();
    EXPECT_EQ(zelt.ExitStatus(), 1);
    EXPECT_NE(zelt.Stderr().find("is this proxy itself"), std::string::npos) << zelt.Stderr();
  }
}

}  // namespace
}  // namespace zelt::test
