// The real program in console mode: its first start, its settings rules,
// its half-started states and its signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/version_number.h"
#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

// The keys of an INI text as "[Section]Key" lines, in file order.
std::string KeyOrder(const std::string& ini) {
  std::string order, section;
  std::istringstream in(ini);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      section = line;
    } else if (const size_t eq = line.find('='); eq != std::string::npos) {
      order += section + line.substr(0, eq) + "\n";
    }
  }
  return order;
}

TEST(StartupTest, FirstStartWritesEveryDefaultAndCloseCleansUp) {
  ZeltProcess zelt;
  const int port = FreePort();
  // Only the port is given, so that the test never needs 3128.
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\n");
  ::chmod(zelt.IniPath().c_str(), 0640);
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();

  const std::string ini = zelt.ReadIni();
  EXPECT_EQ(KeyOrder(ini),
            "[Options]Port\n[Options]ListenAddress\n[Options]Caching\n[Options]SaveDir\n"
            "[Options]MaxSaveAge\n[Options]TunnelPorts\n[Options]TunnelIdle\n"
            "[General]ProxyMode\n[General]Version\n[General]ShowTimer\n[General]ClearTimer\n"
            "[General]BaseSocketIdle\n[General]ThreadSocketIdle\n[General]MinSaveSize\n"
            "[General]MaxSaveSize\n"
            "[Activity]Start\n"
            "[Access]Default\n[Access]HostTerm\n[Access]ItemTerm\n[Access]AdminHost\n"
            "[Access]AdminPort\n");
  EXPECT_NE(ini.find("Port=" + std::to_string(port) + "\n"), std::string::npos);
  for (const char* line :
       {"ProxyMode=1\n", "Caching=1\n", "Version=" ZELT_VERSION "\n", "SaveDir=SaveData\n",
        "MaxSaveAge=03:00:00\n", "Default=1\n", "HostTerm=&\n", "ItemTerm=#\n", "ShowTimer=1000\n",
        "ClearTimer=300000\n", "BaseSocketIdle=15000\n", "ThreadSocketIdle=1000\n",
        "MinSaveSize=0\n", "MaxSaveSize=1000000\n", "AdminHost=0.0.0.0\n", "AdminPort=33333\n"}) {
    EXPECT_NE(ini.find(line), std::string::npos) << line;
  }
  // Under the C locale the separators are "/" and ":".
  EXPECT_TRUE(
      std::regex_search(ini, std::regex("\nStart=\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\n")))
      << ini;
  EXPECT_EQ(ini.find("[SQL]"), std::string::npos);

  const std::string save_dir = zelt.work_dir() + "/SaveData";
  ASSERT_TRUE(std::filesystem::is_directory(save_dir));
  EXPECT_TRUE(std::filesystem::is_empty(save_dir));
  struct stat info {};
  ASSERT_EQ(::stat(zelt.IniPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // the rewrites keep the file's mode

  // SIGHUP does nothing: settings are read only at start.
  zelt.Signal(SIGHUP);
  EXPECT_TRUE(zelt.WaitListening(port, 2000));

  EXPECT_EQ(zelt.Stop(), 0);
  const std::string closed = zelt.ReadIni();
  EXPECT_TRUE(std::regex_search(closed, std::regex("\\[Activity\\]\nStart=[^\n]+\nStop=[^\n]+\n")))
      << closed;
  EXPECT_FALSE(std::filesystem::exists(save_dir));
  EXPECT_EQ(zelt.Stderr(), "");
}

TEST(StartupTest, UnusableValuesAreRewrittenOrKept) {
  ZeltProcess zelt;
  const int port = FreePort();
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) +
                "\nCaching=7\nMaxSaveAge=3:00:00\n[General]\nProxyMode=7\nShowTimer=abc\n");
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
  const std::string ini = zelt.ReadIni();
  EXPECT_NE(ini.find("\nCaching=7\n"), std::string::npos);  // no caching, but kept
  EXPECT_NE(ini.find("\nMaxSaveAge=03:00:00\n"), std::string::npos);
  EXPECT_NE(ini.find("\nProxyMode=1\n"), std::string::npos);
  EXPECT_NE(ini.find("\nShowTimer=1000\n"), std::string::npos);
  EXPECT_EQ(ini.find("SaveDir"), std::string::npos);  // read only in file mode
  EXPECT_EQ(zelt.Stop(), 0);
}

TEST(StartupTest, PortThatIsNotAPortBecomes3128) {
  for (const char* port : {"abc", "0", "70000", "-1", "$146A0"}) {
    SCOPED_TRACE(port);
    ZeltProcess zelt;
    zelt.WriteIni(std::string("[Options]\nPort=") + port + "\n");
    zelt.Start();
    // 3128 may be taken on this machine: either way the file says 3128.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return zelt.ReadIni().find("AdminPort=33333") != std::string::npos ||
                 !zelt.Stderr().empty();
        },
        10000));
    EXPECT_NE(zelt.ReadIni().find("[Options]\nPort=3128\n"), std::string::npos);
    const int status = zelt.Stop();
    EXPECT_TRUE(status == 0 || (status == 1 && !zelt.Stderr().empty())) << status;
  }
}

// In console mode a start-up that stops half way says why and ends with
// status 1, so that a service manager sees the failure at once.
// Regression: the process stayed up serving nothing.
TEST(StartupTest, HalfStartedConsoleEndsWithStatus1) {
  // A MaxSaveAge out of range stops start-up before the socket opens.
  {
    ZeltProcess zelt;
    const int port = FreePort();
    zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\nMaxSaveAge=24:00:00\n");
    zelt.Start();
    ASSERT_TRUE(zelt.WaitForStderr("Invalid argument to time encode\n"));
    EXPECT_TRUE(WaitUntil([&] { return !zelt.Running(); }, 10000));
    EXPECT_EQ(zelt.Stderr(), "Invalid argument to time encode\n");
    EXPECT_LT(ConnectFrom(port), 0);  // nothing listens
    const std::string ini = zelt.ReadIni();
    EXPECT_NE(ini.find("Start="), std::string::npos);     // written before the failure
    EXPECT_EQ(ini.find("ShowTimer"), std::string::npos);  // steps after it never ran
    EXPECT_EQ(zelt.ExitStatus(), 1);
  }
  // A taken port: the bind error, status 1.
  {
    TestOrigin taken(TestOrigin::Fixed(""));
    ZeltProcess zelt;
    zelt.WriteIni("[Options]\nPort=" + std::to_string(taken.port()) + "\n");
    zelt.Start();
    ASSERT_TRUE(zelt.WaitForStderr("\n"));
    EXPECT_TRUE(WaitUntil([&] { return !zelt.Running(); }, 10000));
    EXPECT_EQ(zelt.Stderr(), "Windows socket error: Address already in use (98), on API 'bind'\n");
    EXPECT_NE(zelt.ReadIni().find("AdminPort=33333"), std::string::npos);
    EXPECT_EQ(zelt.ExitStatus(), 1);
  }
}

// A stop whose moment cannot be written (a full disk, no descriptors left)
// says so and ends the process all the same, with status 1, the cache
// directory gone. Regression: the process ran on for good.
TEST(StartupTest, StopThatCannotBeWrittenStillEnds) {
  ZeltProcess zelt;
  const int port = FreePort();
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\n");
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();

  // A plain file in place of the settings directory refuses every write,
  // whoever runs the test.
  const std::string saved = zelt.config_dir() + ".saved";
  std::filesystem::rename(zelt.config_dir(), saved);
  std::ofstream(zelt.config_dir()) << "in the way";
  EXPECT_EQ(zelt.Stop(), 1);
  EXPECT_EQ(zelt.Stderr(), "Unable to write to Zelt.Ini\n");
  EXPECT_FALSE(std::filesystem::exists(zelt.work_dir() + "/SaveData"));
  std::filesystem::remove(zelt.config_dir());
  std::filesystem::rename(saved, zelt.config_dir());
}

}  // namespace
}  // namespace zelt::test

namespace zelt::test {
namespace {

TEST(ClientThreadsTest, TenAreKeptAfterTwelveSimultaneousConnections) {
  ZeltProcess zelt;
  const int port = FreePort();
  zelt.WriteIni("[Options]\nPort=" + std::to_string(port) + "\n");
  zelt.Start();
  ASSERT_TRUE(zelt.WaitListening(port)) << zelt.Stderr();
  // The probe connection of WaitListening has come and gone and left one kept
  // thread: wait until the count stands still.
  const int base = WaitUntilSteady([&] { return zelt.ThreadCount(); }, 10);

  std::vector<int> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(ConnectFrom(port));
  // Eleven new threads: the kept one serves the first connection.
  EXPECT_TRUE(WaitUntil([&] { return zelt.ThreadCount() == base + 11; }, 10000))
      << zelt.ThreadCount() << " threads, " << base << " before";
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return zelt.ThreadCount() == base + 9; }, 10000))
      << zelt.ThreadCount() << " threads, " << base << " before";
  EXPECT_EQ(zelt.Stop(), 0);
}

}  // namespace
}  // namespace zelt::test
