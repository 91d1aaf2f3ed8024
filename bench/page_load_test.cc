#include "page_load.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelt::bench {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

uint32_t LittleEndian(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// A directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zelt-page-load-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An HTTP/1.1 file server on 127.0.0.1 that keeps its connections open, a
// thread per connection, like the keep-alive origin of the benchmark. It
// takes origin-form and absolute-form targets, so that it can stand for a
// proxy too, and records every target it is asked for. Paths in `missing`
// are answered 404.
class FileServer {
 public:
  FileServer(std::string root, std::set<std::string> missing = {}, bool answer = true)
      : root_(std::move(root)), missing_(std::move(missing)), answer_(answer) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
      throw std::runtime_error("file server cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~FileServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::vector<std::string> targets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      // Only this thread adds to connections_; the destructor joins it first.
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string pending;
    char buffer[8192];
    for (;;) {
      const size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        continue;
      }
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      const size_t space = head.find(' ');
      std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        targets_.push_back(target);
      }
      if (!answer_) continue;  // silent: the browser waits
      if (target.rfind("http://", 0) == 0) target = target.substr(target.find('/', 7));
      std::string reply;
      const std::filesystem::path file = std::filesystem::path(root_) / target.substr(1);
      if (missing_.count(target) == 0 && target.find("..") == std::string::npos &&
          std::filesystem::is_regular_file(file)) {
        const std::string body = ReadAll(file);
        const std::string type = file.extension() == ".html" ? "text/html"
                                 : file.extension() == ".js" ? "application/javascript"
                                                             : "image/bmp";
        reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      } else {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
      }
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t k = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<size_t>(k);
      }
    }
  }

  std::string root_;
  std::set<std::string> missing_;
  bool answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards fds_, connections_ (added to) and targets_
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
  std::vector<std::string> targets_;
};

TEST(PageLoadTest, MedianOfLoads) {
  EXPECT_EQ(Median({}), 0);
  EXPECT_EQ(Median({7}), 7);
  EXPECT_EQ(Median({300, 100, 200}), 200);       // unsorted in
  EXPECT_EQ(Median({400, 100, 300, 200}), 250);  // even count: the two middle ones
  EXPECT_EQ(Median({5, 5000, 6, 7, 4}), 6);      // one slow load does not move it
}

TEST(PageLoadTest, ReadsDevToolsReplies) {
  const std::string reply =
      R"({"id":12,"result":{"result":{"type":"string","value":"153.2 30 30 5"}},"sessionId":"AB12"})";
  EXPECT_TRUE(IsReplyTo(reply, 12));
  EXPECT_FALSE(IsReplyTo(reply, 1));  // 12 starts with 1: the comma ends the id
  EXPECT_FALSE(IsReplyTo(R"({"method":"Page.loadEventFired","params":{"id":12,}})", 12));
  EXPECT_EQ(JsonString(reply, "value"), "153.2 30 30 5");
  EXPECT_EQ(JsonString(reply, "sessionId"), "AB12");
  EXPECT_EQ(JsonString(reply, "targetId"), "");
  EXPECT_EQ(JsonString(R"({"errorText":"net::ERR_\"X\""})", "errorText"), R"(net::ERR_\"X\")");

  const struct {
    const char* report;
    bool ok;
    double ms;
    int loaded, images, scripts;
  } kCases[] = {
      {"153.2 30 30 5", true, 153.2, 30, 30, 5},
      {"12 0 30 5", true, 12, 0, 30, 5},
      {"", false, 0, 0, 0, 0},
      {"153.2 30 30", false, 0, 0, 0, 0},          // a count missing
      {"153.2 30 30 5 extra", false, 0, 0, 0, 0},  // not the page's report
      {"<error>", false, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    PageLoad load;
    EXPECT_EQ(ParseReport(c.report, &load), c.ok) << c.report;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(load.load_ms, c.ms) << c.report;
    EXPECT_EQ(load.images_loaded, c.loaded) << c.report;
    EXPECT_EQ(load.images, c.images) << c.report;
    EXPECT_EQ(load.scripts_run, c.scripts) << c.report;
  }
}

// The page refers to every file it has, and every image is a well-formed
// BMP of its own: a broken header would load as a failed image, a repeated
// one could be answered from the wrong cache entry unnoticed.
TEST(PageLoadTest, MakeSiteWritesAWholePage) {
  TempDir dir;
  MakeSite(dir.path(), 30, 5);
  const std::string html = ReadAll(dir.path() + "/index.html");
  std::set<std::string> images;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "img/" + std::to_string(i) + ".bmp";
    EXPECT_NE(html.find("src=\"" + name + "\""), std::string::npos) << name;
    const std::string bmp = ReadAll(dir.path() + "/" + name);
    ASSERT_GE(bmp.size(), 54u) << name;
    EXPECT_EQ(bmp.substr(0, 2), "BM") << name;
    EXPECT_EQ(LittleEndian(bmp, 2, 4), bmp.size()) << name;
    const uint32_t width = LittleEndian(bmp, 18, 4);
    const uint32_t height = LittleEndian(bmp, 22, 4);
    EXPECT_EQ(LittleEndian(bmp, 28, 2), 24u) << name;
    EXPECT_EQ(bmp.size(), 54 + ((width * 3 + 3) & ~3u) * height) << name;
    EXPECT_NE(html.find("width=\"" + std::to_string(width) + "\""), std::string::npos) << name;
    images.insert(bmp);
  }
  EXPECT_EQ(images.size(), 30u);
  for (int i = 0; i < 5; ++i) {
    const std::string name = "js/" + std::to_string(i) + ".js";
    EXPECT_NE(html.find("<script src=\"" + name + "\">"), std::string::npos) << name;
    EXPECT_NE(ReadAll(dir.path() + "/" + name)
                  .find("window.zeltScripts = (window.zeltScripts || 0) + 1;"),
              std::string::npos)
        << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/img/30.bmp"));
}

// The browser end to end, on loopback only: a load straight from a server
// that keeps its connections open, one through a "proxy" (the same server
// taking absolute URLs), and the ways a load fails.
class PageLoadBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(options_.chromium.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no " << options_.chromium;
    }
    MakeSite(site_.path(), 30, 5);
    options_.timeout_ms = 20000;
  }

  TempDir site_;
  BrowserOptions options_;
};

TEST_F(PageLoadBrowserTest, LoadsThePageDirectAndThroughAProxy) {
  FileServer origin(site_.path());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html";
  const PageLoad direct = LoadPage(options_, url, 30, 5);
  EXPECT_TRUE(direct.ok) << direct.error;
  EXPECT_GT(direct.load_ms, 0);
  EXPECT_LT(direct.load_ms, options_.timeout_ms);
  EXPECT_EQ(direct.images_loaded, 30);
  EXPECT_EQ(direct.scripts_run, 5);
  const std::vector<std::string> direct_targets = origin.targets();
  EXPECT_EQ(std::set<std::string>(direct_targets.begin(), direct_targets.end()).size(), 36u);
  for (const std::string& target : direct_targets) EXPECT_EQ(target[0], '/') << target;

  // The proxy gets every request of the page, loopback ones included, in
  // absolute form. (The browser also asks it for a few hosts of its own at
  // start, an update check and an account list: what a proxy for the
  // benchmark must refuse. This one answers them 404.)
  FileServer proxy(site_.path());
  options_.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  const PageLoad proxied = LoadPage(options_, url, 30, 5);
  EXPECT_TRUE(proxied.ok) << proxied.error;
  std::set<std::string> page_targets;
  const std::string origin_prefix = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  for (const std::string& target : proxy.targets()) {
    if (target.rfind(origin_prefix, 0) == 0) page_targets.insert(target);
  }
  EXPECT_EQ(page_targets.size(), 36u);
  EXPECT_EQ(origin.targets().size(), direct_targets.size());  // nothing went around it
}

TEST_F(PageLoadBrowserTest, FailedLoadsSayWhy) {
  {
    FileServer origin(site_.path(), {"/img/7.bmp"});
    const PageLoad load = LoadPage(
        options_, "http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html", 30, 5);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "29 of 30 images");
  }
  {
    FileServer origin(site_.path(), {"/js/3.js"});
    const PageLoad load = LoadPage(
        options_, "http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html", 30, 5);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "4 scripts ran");
  }
  {
    // An error page in place of the page: no images at all.
    FileServer origin(site_.path(), {"/index.html"});
    const PageLoad load = LoadPage(
        options_, "http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html", 30, 5);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "0 of 0 images");
  }
  int closed_port = 0;
  {
    FileServer gone(site_.path());
    closed_port = gone.port();
  }
  {
    BrowserOptions options = options_;
    options.proxy = "127.0.0.1:" + std::to_string(closed_port);
    const PageLoad load =
        LoadPage(options, "http://127.0.0.1:" + std::to_string(closed_port) + "/index.html", 30, 5);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "net::ERR_PROXY_CONNECTION_FAILED");
  }
  {
    // A server that takes the request and never answers: the load is ended
    // at its time-out, not waited for.
    FileServer silent(site_.path(), {}, /*answer=*/false);
    BrowserOptions options = options_;
    options.timeout_ms = 5000;
    const PageLoad load = LoadPage(
        options, "http://127.0.0.1:" + std::to_string(silent.port()) + "/index.html", 30, 5);
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, "timeout");
    const std::vector<std::string> targets = silent.targets();
    ASSERT_FALSE(targets.empty());  // it did ask
    for (const std::string& target : targets) EXPECT_EQ(target, "/index.html");
  }
}

}  // namespace
}  // namespace zelt::bench
