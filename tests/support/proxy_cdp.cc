#include "support/proxy_cdp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "support/files.h"
#include "support/loopback.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

// Receives exactly n bytes before `deadline` (NowMs); false otherwise.
bool RecvExact(int fd, char* data, size_t n, long long deadline) {
  while (n > 0) {
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, data, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One HTTP/1.1 GET to 127.0.0.1:port; the body, or empty. The DevTools
// server keeps the connection open, so the body is read by its length.
std::string HttpGet(int port, const std::string& path) {
  const int fd = ConnectFrom(port);
  if (fd < 0) return {};
  SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  const long long deadline = NowMs() + 10000;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && RecvExact(fd, &c, 1, deadline)) {
    head.push_back(c);
  }
  std::smatch length;
  std::string body;
  if (std::regex_search(head, length, std::regex("Content-Length: *(\\d+)", std::regex::icase))) {
    body.resize(std::stoul(length[1]));
    if (!RecvExact(fd, body.data(), body.size(), deadline)) body.clear();
  }
  ::close(fd);
  return body;
}

// A code point as UTF-8, four-byte forms included: a \u surrogate pair in
// the browser's JSON stands for one of those. (The encoder in the code page
// layer is private to it and stops at three bytes.)
void AppendUtf8(unsigned cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string FindChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

std::string JsonStringField(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return {};
  std::string out;
  for (at += key.size(); at < json.size() && json[at] != '"'; ++at) {
    if (json[at] != '\\' || at + 1 >= json.size()) {
      out.push_back(json[at]);
      continue;
    }
    const char e = json[++at];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        unsigned cp = static_cast<unsigned>(std::stoul(json.substr(at + 1, 4), nullptr, 16));
        at += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && json.compare(at + 1, 2, "\\u") == 0) {
          const unsigned low =
              static_cast<unsigned>(std::stoul(json.substr(at + 3, 4), nullptr, 16));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
        AppendUtf8(cp, &out);
        break;
      }
      default:
        out.push_back(e);  // \" \\ \/
    }
  }
  return out;
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;  // padding, line breaks
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

HeadlessBrowser::HeadlessBrowser(int proxy_port, const std::vector<std::string>& extra_args) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    error_ = "no chromium installed";
    return;
  }
  try {
    profile_dir_ = MakeTempDir("chromium");
  } catch (const std::runtime_error& e) {
    error_ = e.what();
    return;
  }
  log_path_ = profile_dir_ + ".log";
  std::vector<std::string> args = {
      chromium, "--headless", "--no-sandbox", "--disable-gpu",
      "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
      // Loopback URLs skip a proxy unless told otherwise.
      "--proxy-bypass-list=<-loopback>", "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0", "--user-data-dir=" + profile_dir_, "--no-first-run",
      "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--disable-extensions", "--disable-default-apps",
      "--disable-domain-reliability", "--metrics-recording-only", "--window-size=900,620",
      "about:blank"};
  args.insert(args.end() - 1, extra_args.begin(), extra_args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setpgid(0, 0);  // the browser and its helpers form one group to end
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // "DevTools listening on ws://127.0.0.1:<port>/devtools/browser/<id>"
  std::smatch match;
  const std::regex listening("DevTools listening on ws://127\\.0\\.0\\.1:(\\d+)/");
  std::string log;
  if (!WaitUntil(
          [&] {
            log = ReadFile(log_path_);
            return std::regex_search(log, match, listening);
          },
          30000)) {
    error_ = "browser did not start: " + log;
    return;
  }
  const int devtools_port = std::stoi(match[1]);
  std::string page_path;
  WaitUntil(
      [&] {
        const std::string list = HttpGet(devtools_port, "/json/list");
        std::smatch page;
        if (std::regex_search(
                list, page,
                std::regex("\"type\": ?\"page\"[^}]*\"webSocketDebuggerUrl\": ?\"ws://"
                           "127\\.0\\.0\\.1:\\d+(/devtools/page/[^\"]+)\""))) {
          page_path = page[1];
        }
        return !page_path.empty();
      },
      10000);
  if (page_path.empty()) {
    error_ = "no page target";
    return;
  }
  const int fd = ConnectFrom(devtools_port);
  if (fd < 0) {
    error_ = "cannot connect to DevTools";
    return;
  }
  SendAll(fd,
          "GET " + page_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(devtools_port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string handshake;
  char c;
  const long long deadline = NowMs() + 10000;
  while (handshake.find("\r\n\r\n") == std::string::npos && RecvExact(fd, &c, 1, deadline)) {
    handshake.push_back(c);
  }
  if (handshake.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    error_ = "websocket refused: " + handshake;
    return;
  }
  fd_ = fd;
  Call("Page.enable", "{}");
}

HeadlessBrowser::~HeadlessBrowser() {
  if (fd_ >= 0) ::close(fd_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    bool ended = WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000);
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  if (!profile_dir_.empty()) std::filesystem::remove_all(profile_dir_, ignored);
  if (!log_path_.empty()) std::filesystem::remove(log_path_, ignored);
}

bool HeadlessBrowser::SendText(const std::string& text) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));  // FIN, text
  const uint64_t n = text.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};  // clients must mask
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < text.size(); ++i)
    frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return SendAll(fd_, frame);
}

bool HeadlessBrowser::ReadMessage(std::string* message, int timeout_ms) {
  message->clear();
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    unsigned char head[2];
    if (!RecvExact(fd_, reinterpret_cast<char*>(head), 2, deadline)) return false;
    uint64_t n = head[1] & 0x7F;
    if (n >= 126) {
      unsigned char ext[8];
      const int bytes = n == 126 ? 2 : 8;
      if (!RecvExact(fd_, reinterpret_cast<char*>(ext), static_cast<size_t>(bytes), deadline)) {
        return false;
      }
      n = 0;
      for (int i = 0; i < bytes; ++i) n = (n << 8) | ext[i];
    }
    std::string payload(n, '\0');
    if (n > 0 && !RecvExact(fd_, payload.data(), n, deadline)) return false;
    const int opcode = head[0] & 0x0F;
    if (opcode == 0x8) return false;               // closed
    if (opcode == 0x9 || opcode == 0xA) continue;  // ping, pong
    message->append(payload);
    if ((head[0] & 0x80) != 0) return true;  // FIN
  }
}

std::string HeadlessBrowser::Call(const std::string& method, const std::string& params_json) {
  if (fd_ < 0) return "<no browser>";
  const int id = next_id_++;
  if (!SendText("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                "\",\"params\":" + params_json + "}")) {
    return "<send failed>";
  }
  const std::string reply_mark = "{\"id\":" + std::to_string(id) + ",";
  std::string message;
  while (ReadMessage(&message, 30000)) {
    if (message.rfind(reply_mark, 0) == 0) return message;
    if (message.find("\"method\":") != std::string::npos) events_.push_back(message);
  }
  return "<no reply>";
}

bool HeadlessBrowser::WaitForEvent(const std::string& method, int timeout_ms) {
  const std::string mark = "\"method\":\"" + method + "\"";
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->find(mark) != std::string::npos) {
      events_.erase(events_.begin(), it + 1);
      return true;
    }
  }
  events_.clear();
  const long long deadline = NowMs() + timeout_ms;
  std::string message;
  while (NowMs() < deadline && ReadMessage(&message, static_cast<int>(deadline - NowMs()))) {
    if (message.find(mark) != std::string::npos) return true;
  }
  return false;
}

bool HeadlessBrowser::Navigate(const std::string& url) {
  events_.clear();
  const std::string reply = Call("Page.navigate", "{\"url\":\"" + url + "\"}");
  if (reply.find("\"errorText\"") != std::string::npos) return false;
  return WaitForEvent("Page.loadEventFired", 30000);
}

std::string HeadlessBrowser::Evaluate(const std::string& expression) {
  std::string escaped;
  for (const char c : expression) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  const std::string reply =
      Call("Runtime.evaluate", "{\"expression\":\"" + escaped + "\",\"returnByValue\":true}");
  if (reply.find("\"exceptionDetails\"") != std::string::npos) return "<error " + reply + ">";
  return JsonStringField(reply, "value");
}

bool HeadlessBrowser::EvaluateAndWaitForLoad(const std::string& expression) {
  events_.clear();
  Evaluate(expression);
  return WaitForEvent("Page.loadEventFired", 30000);
}

std::string HeadlessBrowser::Screenshot() {
  return Base64Decode(
      JsonStringField(Call("Page.captureScreenshot", "{\"format\":\"png\"}"), "data"));
}

}  // namespace zelt::test
