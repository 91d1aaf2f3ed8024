#include "support/proxy_cdp.h"

// The browser runs as a child in a process group of its own (its renderer
// and helper processes join it), so that the destructor can end all of them
// and only them. Commands go to its fd 3 and replies and events come back
// on its fd 4, each message a JSON text ended by a NUL byte. The page is a
// target the constructor creates and attaches to in flat mode: every
// command for it carries the session's id, and so does every event of it.

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/chromium_pipe.h"
#include "support/files.h"
#include "support/zelt_process.h"

namespace zelt::test {
namespace {

using nlohmann::json;

constexpr int kReplyTimeoutMs = 30000;

// `object[name]`, or null when `object` is no object or lacks the field: a
// const operator[] on a missing key is undefined behaviour, and a reply
// that is an error has no "result".
const json& Member(const json& object, const char* name) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// The string field `name` of `object`, or empty when absent or no string.
std::string StringMember(const json& object, const char* name) {
  const json& value = Member(object, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The bytes that `text` stands for in Base64, or empty when it is not
// Base64. OpenSSL's streaming decoder, not EVP_DecodeBlock: that one turns
// the padding into zero bytes of output, which are not in the file.
std::string Base64Decode(const std::string& text) {
  const std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> context(EVP_ENCODE_CTX_new(),
                                                                           EVP_ENCODE_CTX_free);
  if (context == nullptr) return {};
  std::string out(text.size() / 4 * 3 + 3, '\0');
  EVP_DecodeInit(context.get());
  int length = 0;
  if (EVP_DecodeUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0) {
    return {};
  }
  int tail = 0;
  if (EVP_DecodeFinal(context.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &tail) <
      0) {
    return {};
  }
  out.resize(static_cast<size_t>(length + tail));
  return out;
}

// Writes all of `data` to a pipe whose reader may have died. SIGPIPE is
// held back for this thread only, and one it raised is taken off, so a dead
// browser is a failed write (EPIPE) and not the end of the test program,
// without changing how the rest of the program handles the signal.
bool WriteAllToPipe(int fd, const std::string& data) {
  sigset_t pipe_signal;
  sigset_t old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  size_t sent = 0;
  bool broken = false;
  while (sent < data.size()) {
    const ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  if (broken && !sigismember(&old_mask, SIGPIPE)) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return sent == data.size();
}

// The last lines of the browser's own output, for an error message.
std::string LogTail(const std::string& path) {
  const std::string log = ReadFile(path);
  return log.size() > 2000 ? "..." + log.substr(log.size() - 2000) : log;
}

}  // namespace

std::string FindChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

HeadlessBrowser::HeadlessBrowser(int proxy_port, const std::vector<std::string>& extra_args) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    error_ = "no chromium installed";
    return;
  }
  char pattern[] = "/tmp/zelt-chromium-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  profile_dir_ = pattern;
  log_path_ = profile_dir_ + ".log";
  std::vector<std::string> args = {
      chromium, "--headless", "--no-sandbox", "--disable-gpu",
      "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
      // Loopback URLs skip a proxy unless told otherwise.
      "--proxy-bypass-list=<-loopback>", "--remote-debugging-pipe",
      "--user-data-dir=" + profile_dir_, "--no-first-run", "--no-default-browser-check",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-extensions", "--disable-default-apps", "--disable-domain-reliability",
      "--metrics-recording-only", "--window-size=900,620"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back("about:blank");
  ChromiumOnPipe browser = StartChromiumOnPipe(std::move(args), log_path_);
  pid_ = browser.pid;
  write_fd_ = browser.write_fd;
  read_fd_ = browser.read_fd;
  if (!browser.error.empty()) {
    error_ = browser.error;
    return;
  }
  // A page of our own rather than the first tab: that one may not exist
  // yet when the first command arrives.
  const json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (target.is_discarded()) return;
  const json attached = Call(
      "Target.attachToTarget",
      {{"targetId", StringMember(Member(target, "result"), "targetId")}, {"flatten", true}}, false);
  if (attached.is_discarded()) return;
  const std::string session = StringMember(Member(attached, "result"), "sessionId");
  if (session.empty()) {
    Fail("cannot attach to the page: " + attached.dump());
    return;
  }
  session_ = session;
  const json enabled = Call("Page.enable", json::object(), true);
  if (!enabled.is_discarded() && !enabled.contains("error")) return;
  Fail("Page.enable failed: " + enabled.dump());
  session_.clear();
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    // A browser that closes by itself leaves no helper behind; one stuck
    // in a page is ended by signals.
    Send(json{{"id", next_id_++}, {"method", "Browser.close"}}.dump());
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
    const auto exited = [&] {
      siginfo_t info{};
      // WNOWAIT: the leader stays a zombie, so its process group id cannot
      // go to another program before the group is killed below.
      return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid_;
    };
    if (!WaitUntil(exited, 5000)) {
      ::kill(-pid_, SIGTERM);
      if (!WaitUntil(exited, 5000)) ::kill(-pid_, SIGKILL);
    }
    ::kill(-pid_, SIGKILL);  // helpers still in the group, if any
    ::waitpid(pid_, nullptr, 0);
  }
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  std::error_code ignored;
  if (!profile_dir_.empty()) std::filesystem::remove_all(profile_dir_, ignored);
  if (!log_path_.empty()) std::filesystem::remove(log_path_, ignored);
}

void HeadlessBrowser::Fail(const std::string& why) {
  if (error_.empty()) error_ = why;
}

bool HeadlessBrowser::Send(const std::string& message) {
  if (write_fd_ < 0 || !WriteAllToPipe(write_fd_, message + '\0')) {
    Fail("the browser's pipe is closed: " + LogTail(log_path_));
    return false;
  }
  return true;
}

// The next whole message before `deadline` (NowMs), parsed; false with
// error_ set when the browser ended or went quiet. A message that is not
// JSON comes back discarded rather than ending the wait.
bool HeadlessBrowser::ReadMessage(json* message, long long deadline) {
  std::string text;
  switch (ReadPipeMessage(read_fd_, &buffer_, deadline - NowMs(), &text)) {
    case PipeRead::kMessage:
      *message = json::parse(text, nullptr, /*allow_exceptions=*/false);
      return true;
    case PipeRead::kTimedOut:
      Fail("no answer from the browser in time");
      return false;
    case PipeRead::kEnded:
      Fail("the browser ended: " + LogTail(log_path_));
      return false;
  }
  return false;
}

json HeadlessBrowser::Call(const std::string& method, const json& params, bool in_session) {
  const int id = next_id_++;
  json command = {{"id", id}, {"method", method}, {"params", params}};
  if (in_session) command["sessionId"] = session_;
  if (read_fd_ < 0 || !Send(command.dump())) return json(json::value_t::discarded);
  const long long deadline = NowMs() + kReplyTimeoutMs;
  json message;
  while (ReadMessage(&message, deadline)) {
    if (Member(message, "id") == id) return message;
    // Events of the page that come while a reply is awaited: the load
    // event of a navigation may come before Page.navigate's own reply.
    if (Member(message, "method").is_string() && StringMember(message, "sessionId") == session_) {
      events_.push_back(StringMember(message, "method"));
    }
  }
  return json(json::value_t::discarded);
}

bool HeadlessBrowser::WaitForEvent(const std::string& method, int timeout_ms) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (*it == method) {
      events_.erase(events_.begin(), it + 1);
      return true;
    }
  }
  events_.clear();
  const long long deadline = NowMs() + timeout_ms;
  json message;
  while (ReadMessage(&message, deadline)) {
    if (StringMember(message, "method") == method &&
        StringMember(message, "sessionId") == session_) {
      return true;
    }
  }
  return false;
}

bool HeadlessBrowser::Navigate(const std::string& url) {
  events_.clear();
  const json reply = Call("Page.navigate", {{"url", url}}, true);
  // A refused navigation (an unreachable host, a bad URL) has no load event.
  if (reply.is_discarded() || reply.contains("error") ||
      !StringMember(Member(reply, "result"), "errorText").empty()) {
    return false;
  }
  return WaitForEvent("Page.loadEventFired", kReplyTimeoutMs);
}

std::string HeadlessBrowser::Evaluate(const std::string& expression) {
  const json reply =
      Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
  if (reply.is_discarded()) return "<error " + error_ + ">";
  const json& result = Member(reply, "result");
  if (reply.contains("error") || result.contains("exceptionDetails")) {
    return "<error " + reply.dump() + ">";
  }
  const json& value = Member(Member(result, "result"), "value");
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : value.dump();  // undefined, or a number and the like
}

bool HeadlessBrowser::EvaluateAndWaitForLoad(const std::string& expression) {
  events_.clear();
  Evaluate(expression);
  return WaitForEvent("Page.loadEventFired", kReplyTimeoutMs);
}

std::string HeadlessBrowser::Screenshot() {
  const json reply = Call("Page.captureScreenshot", {{"format", "png"}}, true);
  return Base64Decode(StringMember(Member(reply, "result"), "data"));
}

}  // namespace zelt::test
