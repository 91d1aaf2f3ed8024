// A package manager through the proxy: apt, with the proxy as its HTTP
// proxy, updates from a flat repository of two packages built here and
// served by nginx with keep-alive on, then downloads both packages twice.
// apt keeps its connections open and pipelines its requests, nginx keeps
// its side open for 75 s and the proxy waits 120 s for a silent origin: a
// proxy that ended answers only at the origin's close shows as a hang
// (bounded by `timeout`), not as a slow pass.
//
// apt's state, cache, lists and sources live in the test's own folder; the
// machine's apt is only read (its configuration parts), never written, and
// every update hook the machine configures is cleared for these runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/loopback.h"
#include "support/proxy_fixture.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

// Bytes that do not compress, from a fixed seed: a package of a few hundred
// kilobytes that comes through the proxy in many reads.
std::string NoiseBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

int CountLines(const std::string& text, const std::string& a, const std::string& b = "") {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// A scratch folder with nginx serving `repo/` from it on a free loopback
// port; nginx is stopped and the folder removed at the end.
class RepositoryServer {
 public:
  RepositoryServer() {
    char pattern[] = "/tmp/zelt-apt-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
    port_ = FreePort();
  }
  ~RepositoryServer() {
    if (started_) {
      // By the pid nginx wrote: the master of this test's own instance.
      const std::string pid = ReadFile(dir_ + "/nginx/nginx.pid");
      if (!pid.empty()) ::kill(std::stoi(pid), SIGQUIT);
      WaitUntil([&] { return ReadFile(dir_ + "/nginx/nginx.pid").empty(); }, 10000);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  RepositoryServer(const RepositoryServer&) = delete;
  RepositoryServer& operator=(const RepositoryServer&) = delete;

  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  std::string repo() const { return dir_ + "/repo"; }
  std::string AccessLog() const { return ReadFile(dir_ + "/nginx/access.log"); }

  // Builds package `name` 1.0 holding `payload`, into repo/; its path.
  std::string BuildPackage(const std::string& name, const std::string& payload) {
    const std::string root = dir_ + "/build/" + name;
    WriteFile(root + "/DEBIAN/control",
              "Package: " + name +
                  "\nVersion: 1.0\nArchitecture: all\nMaintainer: Zelt tests <tests@localhost>\n"
                  "Description: a package that only tests download\n");
    WriteFile(root + "/usr/share/" + name + "/payload.bin", payload);
    std::filesystem::create_directories(repo());
    const std::string deb = repo() + "/" + name + "_1.0_all.deb";
    int status = -1;
    RunCommand("dpkg-deb --root-owner-group --build " + root + " " + deb + " >/dev/null 2>&1",
               &status);
    return status == 0 ? deb : "";
  }

  // Packages, Packages.gz and a Release naming them (apt wants a Release
  // even from a trusted source).
  bool Index() {
    int status = -1;
    RunCommand("cd " + repo() +
                   " && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null"
                   " && gzip -9kn Packages"
                   " && { echo 'Origin: zelt-test'; echo 'Label: zelt-test';"
                   " echo \"Date: $(date -Ru)\"; echo 'SHA256:';"
                   " for f in Packages Packages.gz; do"
                   " echo \" $(sha256sum <$f | cut -d' ' -f1) $(stat -c%s $f) $f\"; done;"
                   " } >Release",
               &status);
    return status == 0;
  }

  // Starts nginx with a configuration and prefix of its own; true once it
  // accepts connections.
  bool Start() {
    const std::string prefix = dir_ + "/nginx";
    std::filesystem::create_directories(prefix + "/temp");
    // Relative paths are taken from the prefix (-p). Root's workers: the
    // scratch folder is private to the test's user.
    WriteFile(prefix + "/nginx.conf",
              "user root root;\nworker_processes 1;\npid nginx.pid;\nerror_log error.log;\n"
              "events { worker_connections 64; }\n"
              "http {\n"
              "  access_log access.log;\n"
              "  keepalive_timeout 75s;\n"
              "  keepalive_requests 1000;\n"
              "  default_type application/octet-stream;\n"
              "  client_body_temp_path temp/body;\n"
              "  proxy_temp_path temp/proxy;\n"
              "  fastcgi_temp_path temp/fastcgi;\n"
              "  uwsgi_temp_path temp/uwsgi;\n"
              "  scgi_temp_path temp/scgi;\n"
              "  server {\n"
              "    listen 127.0.0.1:" +
                  std::to_string(port_) + ";\n    root " + repo() + ";\n  }\n}\n");
    int status = -1;
    RunCommand(
        "nginx -e " + prefix + "/error.log -p " + prefix + "/ -c " + prefix + "/nginx.conf 2>&1",
        &status);
    started_ = status == 0;
    return started_ && WaitUntil(
                           [&] {
                             const int fd = ConnectFrom(port_);
                             if (fd >= 0) ::close(fd);
                             return fd >= 0;
                           },
                           10000);
  }

 private:
  std::string dir_;
  int port_ = 0;
  bool started_ = false;
};

TEST(AptThroughProxyTest, UpdateAndDownloadFinishAndTheSecondDownloadIsAHit) {
  for (const char* tool : {"nginx", "dpkg-deb", "dpkg-scanpackages", "apt-get"}) {
    int status = -1;
    RunCommand(std::string("command -v ") + tool + " >/dev/null", &status);
    ASSERT_EQ(status, 0) << tool << " is not installed (scripts/deps.sh --test installs it)";
  }
  RepositoryServer server;
  ASSERT_FALSE(server.dir().empty());
  const std::vector<std::string> names = {"zelt-test-one", "zelt-test-two"};
  std::vector<std::string> built;
  for (size_t i = 0; i < names.size(); ++i) {
    built.push_back(server.BuildPackage(names[i], NoiseBytes(200000 + 50000 * i, 17 + i)));
    ASSERT_FALSE(built.back().empty()) << "dpkg-deb failed for " << names[i];
  }
  ASSERT_TRUE(server.Index());
  ASSERT_TRUE(server.Start()) << ReadFile(server.dir() + "/nginx/error.log");

  const std::string proxy_log = server.dir() + "/proxy-access.log";
  ProxyUnderTest proxy("[General]\nBaseSocketIdle=120000\nClearTimer=0\n",
                       "Caching=1\nAccessLog=" + proxy_log + "\n");
  ASSERT_TRUE(proxy.listening()) << proxy.process().Stderr();

  // apt's own folders, and a configuration read after the machine's parts
  // that clears the hooks those parts may add.
  const std::string apt = server.dir() + "/apt";
  for (const char* sub : {"/state/lists/partial", "/cache/archives/partial", "/etc/sources.list.d",
                          "/etc/preferences.d", "/etc/trusted.gpg.d", "/get1", "/get2"}) {
    std::filesystem::create_directories(apt + sub);
  }
  WriteFile(apt + "/state/status", "");
  WriteFile(apt + "/etc/sources.list",
            "deb [trusted=yes] http://127.0.0.1:" + std::to_string(server.port()) + "/ ./\n");
  WriteFile(apt + "/apt.conf",
            "#clear APT::Update::Pre-Invoke;\n#clear APT::Update::Post-Invoke;\n"
            "#clear APT::Update::Post-Invoke-Success;\n#clear DPkg::Pre-Invoke;\n"
            "#clear DPkg::Post-Invoke;\n");
  const std::string options =
      " -q -o Acquire::http::Proxy=http://127.0.0.1:" + std::to_string(proxy.port()) +
      "/ -o Acquire::http::Timeout=60 -o Acquire::Retries=0 -o Acquire::Languages=none"
      " -o APT::Sandbox::User=root -o Debug::NoLocking=1"
      " -o Dir::State=" +
      apt + "/state -o Dir::State::status=" + apt + "/state/status" + " -o Dir::Cache=" + apt +
      "/cache -o Dir::Etc::sourcelist=" + apt + "/etc/sources.list" +
      " -o Dir::Etc::sourceparts=" + apt + "/etc/sources.list.d" +
      " -o Dir::Etc::preferences=" + apt + "/etc/preferences" +
      " -o Dir::Etc::preferencesparts=" + apt + "/etc/preferences.d" +
      " -o Dir::Etc::trusted=" + apt + "/etc/trusted.gpg" + " -o Dir::Etc::trustedparts=" + apt +
      "/etc/trusted.gpg.d" + " -o Dir::Log=" + apt;
  // Bounded from outside too: apt's own time-out is per silence, and a
  // proxy that trickles would never trip it.
  const auto run_apt = [&](const std::string& where, const std::string& what, int* status) {
    return RunCommand("cd " + where + " && APT_CONFIG=" + apt + "/apt.conf timeout 150 apt-get" +
                          options + " " + what + " 2>&1",
                      status);
  };

  int status = -1;
  const std::string update = run_apt(apt, "update", &status);
  ASSERT_EQ(status, 0) << update;
  EXPECT_EQ(update.find("Err:"), std::string::npos) << update;
  EXPECT_EQ(update.find("W:"), std::string::npos) << update;

  for (const char* folder : {"/get1", "/get2"}) {
    SCOPED_TRACE(folder);
    const std::string download =
        run_apt(apt + folder, "download " + names[0] + " " + names[1], &status);
    ASSERT_EQ(status, 0) << download;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string got = ReadFile(apt + folder + "/" + names[i] + "_1.0_all.deb");
      EXPECT_FALSE(got.empty()) << names[i] << " did not arrive";
      EXPECT_TRUE(got == ReadFile(built[i])) << names[i] << " arrived changed";
    }
  }
  // The second download came from the proxy's cache: nginx served each
  // package once, and the proxy's log says where each answer came from.
  const std::string nginx_log = server.AccessLog();
  const std::string zelt_log = ReadFile(proxy_log);
  for (const std::string& name : names) {
    // apt asks for "/./<file>" from a flat repository.
    const std::string file = "/" + name + "_1.0_all.deb";
    EXPECT_EQ(CountLines(nginx_log, "\"GET ", file + " HTTP/"), 1) << nginx_log;
    EXPECT_EQ(CountLines(zelt_log, "TCP_MISS/200", file), 1) << zelt_log;
    EXPECT_EQ(CountLines(zelt_log, "TCP_HIT/200", file), 1) << zelt_log;
  }
}

}  // namespace
}  // namespace zelt::test
