#pragma once
// A headless Chromium driven over its DevTools protocol, for the tests that
// look at pages as a browser shows them. Everything stays on loopback: the
// browser's only proxy is the zelt under test, and the protocol runs over a
// pair of pipes to the child (--remote-debugging-pipe), so no DevTools port
// is opened at all.

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace zelt::test {

// The path of a Chromium binary, or empty when none is installed.
std::string FindChromium();

// One browser process with a fresh profile and one page of its own. Not
// thread-safe: one test thread drives it.
class HeadlessBrowser {
 public:
  // Starts Chromium with `proxy_port` as its HTTP proxy for every URL,
  // loopback ones included, and with its background services off;
  // `extra_args` go on its command line after the others (for instance
  // --host-resolver-rules, so that no name is looked up off the machine).
  explicit HeadlessBrowser(int proxy_port, const std::vector<std::string>& extra_args = {});
  ~HeadlessBrowser();  // ends the browser and removes its profile
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Whether the browser came up and its page answers; `error()` says why not.
  bool ready() const { return !session_.empty(); }
  const std::string& error() const { return error_; }

  // Loads `url` and waits for its load event (up to 30 s).
  bool Navigate(const std::string& url);
  // Runs `expression` in the page: a string result as it is, another value
  // as its JSON text, undefined or null as empty, "<error ...>" when it threw or
  // the browser did not answer.
  std::string Evaluate(const std::string& expression);
  // Runs `expression` (which should make the page load another) and waits
  // for the new page's load event.
  bool EvaluateAndWaitForLoad(const std::string& expression);
  // A PNG of the viewport, or empty.
  std::string Screenshot();

 private:
  // Sends a command (to the page's session when `in_session`) and returns
  // its reply, or a discarded JSON value (is_discarded()) with error_ set
  // when none came within 30 s.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, bool in_session);
  bool WaitForEvent(const std::string& method, int timeout_ms);
  bool Send(const std::string& message);
  bool ReadMessage(nlohmann::json* message, long long deadline);
  void Fail(const std::string& why);

  pid_t pid_ = -1;
  std::string profile_dir_;
  std::string log_path_;
  int write_fd_ = -1;  // the browser's fd 3: our commands
  int read_fd_ = -1;   // the browser's fd 4: replies and events
  int next_id_ = 1;
  std::string session_;              // of the page's target, once attached
  std::string buffer_;               // received bytes after the last whole message
  std::vector<std::string> events_;  // methods of page events not yet waited for
  std::string error_;
};

}  // namespace zelt::test
