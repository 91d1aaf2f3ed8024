#pragma once
// A headless Chromium driven over its DevTools protocol, for the tests that
// look at pages as a browser shows them. Everything stays on loopback: the
// browser's only proxy is the zelt under test, and its DevTools endpoint
// listens on 127.0.0.1.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelt::test {

// The path of a Chromium binary, or empty when none is installed.
std::string FindChromium();

class HeadlessBrowser {
 public:
  // Starts Chromium with `proxy_port` as its HTTP proxy for every URL,
  // loopback ones included, and with its background services off;
  // `extra_switches` go on its command line after those.
  explicit HeadlessBrowser(int proxy_port, const std::vector<std::string>& extra_switches = {});
  ~HeadlessBrowser();  // ends the browser and removes its profile
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Whether the browser came up and its page answers; `error()` says why not.
  bool ready() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Loads `url` and waits for its load event (up to 30 s).
  bool Navigate(const std::string& url);
  // Runs `expression` in the page; its value as text (a string result
  // decoded from JSON), or "<error ...>".
  std::string Evaluate(const std::string& expression);
  // Runs `expression` (which should make the page load another) and waits
  // for the new page's load event.
  bool EvaluateAndWaitForLoad(const std::string& expression);
  // A PNG of the viewport, or empty.
  std::string Screenshot();

 private:
  std::string Call(const std::string& method, const std::string& params_json);
  bool WaitForEvent(const std::string& method, int timeout_ms);
  bool SendText(const std::string& text);
  bool ReadMessage(std::string* message, int timeout_ms);

  pid_t pid_ = -1;
  std::string profile_dir_;
  std::string log_path_;
  int fd_ = -1;
  int next_id_ = 1;
  std::vector<std::string> events_;  // event messages not yet waited for
  std::string error_;
};

// The value of the first string field `"name":"..."` in a JSON text,
// decoded (escapes and \u sequences to UTF-8); empty when absent.
std::string JsonStringField(const std::string& json, const std::string& name);

std::string Base64Decode(const std::string& text);

}  // namespace zelt::test
