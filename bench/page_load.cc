#include "page_load.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/chromium_pipe.h"

namespace zelt::bench {
namespace {

using Clock = std::chrono::steady_clock;

// --- the test page ------------------------------------------------------------

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void PutLittleEndian(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 24-bit uncompressed BMP of side x side pixels of noise from `seed`: every
// byte different from one image to the next, so that no layer on the way
// can answer one image with another's bytes.
std::string NoiseBmp(int side, uint32_t seed) {
  const uint32_t row = (static_cast<uint32_t>(side) * 3 + 3) & ~3u;  // rows pad to 4 bytes
  const uint32_t pixels = row * static_cast<uint32_t>(side);
  std::string bmp = "BM";
  PutLittleEndian(&bmp, 54 + pixels, 4);  // file size
  PutLittleEndian(&bmp, 0, 4);
  PutLittleEndian(&bmp, 54, 4);  // pixel data offset
  PutLittleEndian(&bmp, 40, 4);  // BITMAPINFOHEADER
  PutLittleEndian(&bmp, static_cast<uint32_t>(side), 4);
  PutLittleEndian(&bmp, static_cast<uint32_t>(side), 4);
  PutLittleEndian(&bmp, 1, 2);   // planes
  PutLittleEndian(&bmp, 24, 2);  // bits per pixel
  PutLittleEndian(&bmp, 0, 4);   // no compression
  PutLittleEndian(&bmp, pixels, 4);
  PutLittleEndian(&bmp, 2835, 4);  // 72 dpi
  PutLittleEndian(&bmp, 2835, 4);
  PutLittleEndian(&bmp, 0, 4);
  PutLittleEndian(&bmp, 0, 4);
  uint32_t state = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < pixels; ++i) {
    state ^= state << 13;  // xorshift32
    state ^= state >> 17;
    state ^= state << 5;
    bmp.push_back(static_cast<char>(state & 0xFF));
  }
  return bmp;
}

// --- the browser ----------------------------------------------------------------

// The page's own account of its load, once its load event has ended:
// "<navigation start to load event end, ms> <images decoded> <images>
// <scripts run>". Navigation Timing 2 counts from the navigation's start.
// No double quotes or backslashes, so it goes into the JSON command as it is.
constexpr char kReportExpression[] =
    "new Promise(function (done) {"
    "  function check() {"
    "    var t = performance.getEntriesByType('navigation')[0];"
    "    if (!t || t.loadEventEnd <= 0) { setTimeout(check, 5); return; }"
    "    var images = Array.from(document.images);"
    "    var loaded = images.filter(function (i) { return i.complete && i.naturalWidth > 0; });"
    "    done(t.loadEventEnd.toFixed(1) + ' ' + loaded.length + ' ' + images.length + ' ' +"
    "         (window.zeltScripts || 0));"
    "  }"
    "  check();"
    "})";

// One browser process with its own profile, spoken to over its DevTools
// pipe. Ends the browser (all its processes) and removes the profile when
// it goes.
class Browser {
 public:
  Browser(const BrowserOptions& options, Clock::time_point deadline) : deadline_(deadline) {
    char pattern[] = "/tmp/zelt-page-load-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "cannot make a profile directory";
      return;
    }
    profile_ = pattern;
    std::vector<std::string> args = {
        options.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-extensions",
        "--disable-default-apps", "--disable-domain-reliability", "--disable-breakpad",
        "--metrics-recording-only", "--mute-audio", "--disable-dev-shm-usage",
        // No name but 127.0.0.1 resolves: nothing leaves the machine even if
        // a page or a service of the browser asks for it.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        // Its clock check is one request fewer at the proxy while it loads.
        "--disable-features=NetworkTimeServiceQuerying", "--user-data-dir=" + profile_,
        "--remote-debugging-pipe", "--window-size=1280,900"};
    if (options.proxy.empty()) {
      args.push_back("--no-proxy-server");
    } else {
      args.push_back("--proxy-server=http://" + options.proxy);
      // Loopback URLs skip a proxy unless told otherwise.
      args.push_back("--proxy-bypass-list=<-loopback>");
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    args.push_back("about:blank");
    const std::string log = options.log_path.empty() ? "/dev/null" : options.log_path;
    test::ChromiumOnPipe browser = test::StartChromiumOnPipe(std::move(args), log);
    pid_ = browser.pid;
    write_fd_ = browser.write_fd;
    read_fd_ = browser.read_fd;
    error_ = browser.error;
  }

  ~Browser() {
    if (pid_ > 0) {
      // A polite close after a good load: a browser that ends by itself
      // leaves no helper behind. After a failure it may be stuck in the
      // page, and the profile goes anyway: no wait.
      const bool closing = error_.empty() && Send("{\"id\":" + std::to_string(next_id_++) +
                                                  ",\"method\":\"Browser.close\"}");
      if (!closing || !WaitExit(3000)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      ::kill(-pid_, SIGKILL);  // helpers still in the group, if any
    }
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  const std::string& error() const { return error_; }

  // Sends a command (to the page's session once attached) and returns its
  // reply, or empty with error() set.
  std::string Call(const std::string& method, const std::string& params, bool in_session) {
    const int id = next_id_++;
    std::string command = "{\"id\":" + std::to_string(id) + ",";
    if (in_session) command += "\"sessionId\":\"" + session_ + "\",";
    command += "\"method\":\"" + method + "\",\"params\":" + params + "}";
    if (!Send(command)) return {};
    std::string message;
    while (Read(&message)) {
      if (IsReplyTo(message, id)) return message;
      if (message.find("\"method\":") != std::string::npos) events_.push_back(message);
    }
    return {};
  }

  // Waits for an event of the page's session; false with error() set.
  bool WaitForEvent(const std::string& method) {
    const std::string mark = "\"method\":\"" + method + "\"";
    for (const std::string& event : events_) {
      if (event.find(mark) != std::string::npos) return true;
    }
    std::string message;
    while (Read(&message)) {
      if (message.find(mark) != std::string::npos) return true;
    }
    return false;
  }

  void set_session(const std::string& session) { session_ = session; }
  void forget_events() { events_.clear(); }
  void Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
  }

 private:
  bool Send(const std::string& message) {
    if (write_fd_ < 0) return false;
    const std::string framed = message + '\0';
    size_t sent = 0;
    while (sent < framed.size()) {
      const ssize_t n = ::write(write_fd_, framed.data() + sent, framed.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail("the browser's pipe is closed");
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next whole message before the deadline; false with error() set.
  bool Read(std::string* message) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    switch (test::ReadPipeMessage(read_fd_, &buffer_, left.count(), message)) {
      case test::PipeRead::kMessage:
        return true;
      case test::PipeRead::kTimedOut:
        Fail("timeout");
        return false;
      case test::PipeRead::kEnded:
        Fail("the browser ended");
        return false;
    }
    return false;
  }

  bool WaitExit(int ms) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
      if (done == pid_ || done < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Clock::time_point deadline_;
  std::string profile_;
  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  int next_id_ = 1;
  std::string session_;
  std::string buffer_;               // received bytes after the last whole message
  std::vector<std::string> events_;  // events that came while waiting for a reply
  std::string error_;
};

}  // namespace

void MakeSite(const std::string& dir, int images, int scripts) {
  const std::filesystem::path root(dir);
  std::filesystem::create_directories(root / "img");
  std::filesystem::create_directories(root / "js");
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Zelt bench page</title>\n"
      // No icon to fetch: the page is all the browser asks for.
      "<link rel=\"icon\" href=\"data:,\">\n";
  for (int i = 0; i < scripts; ++i) {
    html += "<script src=\"js/" + std::to_string(i) + ".js\"></script>\n";
    // Some code for the browser to parse, then the mark the page counts.
    std::string script = "// bench script " + std::to_string(i) + "\n";
    const int lines = 60 + 50 * (i % 5);
    for (int line = 0; line < lines; ++line) {
      script += "function f" + std::to_string(i) + "_" + std::to_string(line) +
                "(a, b) { return (a * " + std::to_string(line + 3) + " + b) % 1000003; }\n";
    }
    script += "window.zeltScripts = (window.zeltScripts || 0) + 1;\n";
    WriteFile(root / "js" / (std::to_string(i) + ".js"), script);
  }
  html += "</head><body>\n<h1>Bench page</h1>\n";
  for (int i = 0; i < images; ++i) {
    const int side = 24 + (i * 37) % 78;  // 24 to 101 pixels: 1.7 to 31 KB
    html += "<img src=\"img/" + std::to_string(i) + ".bmp\" width=\"" + std::to_string(side) +
            "\" height=\"" + std::to_string(side) + "\" alt=\"\">\n";
    WriteFile(root / "img" / (std::to_string(i) + ".bmp"),
              NoiseBmp(side, static_cast<uint32_t>(i + 1)));
  }
  html += "</body></html>\n";
  WriteFile(root / "index.html", html);
}

PageLoad LoadPage(const BrowserOptions& options, const std::string& url, int expect_images,
                  int expect_scripts) {
  // A browser that dies mid-write must not end this program with SIGPIPE:
  // the write fails and the load is counted as failed.
  ::signal(SIGPIPE, SIG_IGN);
  PageLoad load;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
  Browser browser(options, deadline);
  const auto failed = [&](const std::string& why) {
    browser.Fail(why);
    load.error = browser.error();
    return load;
  };
  if (!browser.error().empty()) return failed("");
  // A page target of our own, and a session on it: the browser's first tab
  // may not exist yet when the first command arrives.
  const std::string target = JsonString(
      browser.Call("Target.createTarget", "{\"url\":\"about:blank\"}", false), "targetId");
  if (target.empty()) return failed("no page target");
  const std::string session =
      JsonString(browser.Call("Target.attachToTarget",
                              "{\"targetId\":\"" + target + "\",\"flatten\":true}", false),
                 "sessionId");
  if (session.empty()) return failed("cannot attach to the page");
  browser.set_session(session);
  if (browser.Call("Page.enable", "{}", true).empty()) return failed("Page.enable failed");
  browser.forget_events();
  const std::string navigated = browser.Call("Page.navigate", "{\"url\":\"" + url + "\"}", true);
  if (navigated.empty()) return failed("no answer to Page.navigate");
  if (const std::string why = JsonString(navigated, "errorText"); !why.empty()) {
    return failed(why);
  }
  if (!browser.WaitForEvent("Page.loadEventFired")) return failed("");
  const std::string reply = browser.Call("Runtime.evaluate",
                                         std::string("{\"expression\":\"") + kReportExpression +
                                             "\",\"awaitPromise\":true,\"returnByValue\":true}",
                                         true);
  if (reply.empty()) return failed("");
  if (!ParseReport(JsonString(reply, "value"), &load)) {
    return failed("no timing from the page: " + reply.substr(0, 200));
  }
  if (load.images < expect_images || load.images_loaded < load.images) {
    return failed(std::to_string(load.images_loaded) + " of " + std::to_string(load.images) +
                  " images");
  }
  if (load.scripts_run != expect_scripts) {
    return failed(std::to_string(load.scripts_run) + " scripts ran");
  }
  load.ok = true;
  return load;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string JsonString(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  size_t end = start;
  while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
  return json.substr(start, std::min(end, json.size()) - start);
}

bool IsReplyTo(const std::string& message, int id) {
  return message.rfind("{\"id\":" + std::to_string(id) + ",", 0) == 0;
}

bool ParseReport(const std::string& report, PageLoad* load) {
  double ms = 0;
  int loaded = 0;
  int images = 0;
  int scripts = 0;
  char extra = 0;
  if (std::sscanf(report.c_str(), "%lf %d %d %d %c", &ms, &loaded, &images, &scripts, &extra) !=
      4) {
    return false;
  }
  load->load_ms = ms;
  load->images_loaded = loaded;
  load->images = images;
  load->scripts_run = scripts;
  return true;
}

}  // namespace zelt::bench
