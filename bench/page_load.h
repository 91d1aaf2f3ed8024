#pragma once
// Page-load timing with headless Chromium: how long a page of many small
// files takes from the start of its navigation to the end of its load event,
// straight from the origin or through a proxy. Used by bench/run-bench.sh
// through the `page_load` program; the functions here are what its test
// drives.
//
// Every load starts a new browser with a new, empty profile, so that its own
// cache is empty and the only cache that can answer is the proxy's. The
// browser is driven over its DevTools pipe (fds 3 and 4, NUL-terminated JSON
// messages): no port is opened for it, and nothing but this program talks to
// it. Its name resolver maps every name but 127.0.0.1 to "not found", and the
// proxy, if any, is expected to refuse any host but loopback, so that a page
// or the browser itself can reach nothing outside this machine.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelt::bench {

// The files of a test page: `index.html`, `images` images under img/ and
// `scripts` scripts under js/, each script adding one to window.zeltScripts.
// Images are uncompressed BMPs of 1.7 to 31 KB, different in size and
// content, scripts 3 to 15 KB. Throws std::runtime_error when a file cannot
// be written.
void MakeSite(const std::string& dir, int images, int scripts);

struct BrowserOptions {
  std::string chromium = "/usr/bin/chromium";
  std::string proxy;                    // "127.0.0.1:3128"; empty: no proxy at all
  int timeout_ms = 20000;               // one load: browser start to load event
  std::string log_path;                 // the browser's stdout and stderr; empty: discarded
  std::vector<std::string> extra_args;  // more switches for the browser, after ours
};

struct PageLoad {
  bool ok = false;
  double load_ms = 0;     // navigation start to the end of the load event
  int images_loaded = 0;  // decoded, of those in the page
  int images = 0;
  int scripts_run = 0;  // scripts that ran (window.zeltScripts)
  std::string error;    // why not ok: "timeout", "net::ERR_...", ...
};

// Starts a browser with a new profile, loads `url` in it, reads the page's
// timing, ends the browser and removes the profile. `ok` when the page
// loaded with every image decoded and `expect_scripts` scripts run (and at
// least `expect_images` images in it). Never throws; a load that is not done
// within timeout_ms is ended and reported as "timeout".
PageLoad LoadPage(const BrowserOptions& options, const std::string& url, int expect_images,
                  int expect_scripts);

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
double Median(std::vector<double> values);

// Pieces of the DevTools replies, which are JSON objects in the form the
// browser writes them (the id first, no blanks).

// The text of the first `"name":"..."` string field; empty when absent.
// Escapes are kept as written: the fields read here never have any.
std::string JsonString(const std::string& json, const std::string& name);

// Whether `message` is the reply to the command with `id`.
bool IsReplyTo(const std::string& message, int id);

// Parses the page's report, "<load ms> <images loaded> <images> <scripts
// run>", into `load`; false when it is not four numbers.
bool ParseReport(const std::string& report, PageLoad* load);

}  // namespace zelt::bench
