// page_load: how long headless Chromium takes to load a page of many files,
// from the origin or through a proxy, each load in a new browser with an
// empty profile; or the files of such a page. Prints one line of key=value
// pairs for scripts.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "page_load.h"

namespace {

// Printed to stdout for --help and to stderr after the problem line by Usage.
constexpr const char kUsage[] =
    "usage:\n"
    "  page_load --make-site DIR [--images N] [--scripts N]\n"
    "  page_load --url URL [--proxy HOST:PORT] [--loads N] [--warmup N] [--images N]\n"
    "            [--scripts N] [--timeout-ms MS] [--max-seconds S] [--chromium PATH] [--log PATH]\n"
    "            [--keep-going]\n"
    "Each load starts a new headless Chromium with an empty profile and reports the\n"
    "time from the navigation's start to the end of its load event; a load counts\n"
    "when every image decoded and every script ran. \"{load}\" in URL becomes the\n"
    "load's number (w0, w1, ... for the warm-up loads, which are not counted), so\n"
    "that each load can ask for new URLs. The first failed load ends the run\n"
    "(each costs up to the time-out) unless --keep-going; no load starts after\n"
    "--max-seconds, the figure is then of those done. Defaults: 5 loads, no warm-up,\n"
    "30 images, 5 scripts, 20000 ms, no limit.\n";

// Exits with status 2, which sets option errors apart from a site that cannot be written (1) and
// any finished run (0); being noreturn lets the value lambda read argv right after calling it.
[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "page_load: " << problem << "\n" << kUsage;
  std::exit(2);
}

std::string WithLoad(std::string url, const std::string& load) {
  const std::string mark = "{load}";
  for (size_t at = url.find(mark); at != std::string::npos; at = url.find(mark, at)) {
    url.replace(at, mark.size(), load);
    at += load.size();
  }
  return url;
}

// A value for a key=value line: no blanks in it.
std::string Word(std::string text) {
  // Blanks would split the key=value line, so "no answer to Page.navigate" becomes
  // "no_answer_to_Page.navigate".
  for (char& c : text) {
    if (c == ' ' || c == '\t' || c == '\n') c = '_';
  }
  // An empty value becomes "-" so that every key still has a word after its "=".
  return text.empty() ? "-" : text;
}

// One decimal place, so a load of 12 ms prints as "12.0".
std::string Fixed1(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelt::bench;
  BrowserOptions browser;
  std::string url;
  std::string site;
  int loads = 5;
  int warmup = 0;
  int images = 30;
  int scripts = 5;
  bool keep_going = false;
  double max_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i, so the loop skips the value.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    // std::stoi and std::stod throw on text that is not a number or is out of range; the catch
    // turns that into a usage error.
    try {
      if (arg == "--url") {
        url = value();
      } else if (arg == "--make-site") {
        site = value();
      } else if (arg == "--proxy") {
        browser.proxy = value();
      } else if (arg == "--loads") {
        loads = std::stoi(value());
      } else if (arg == "--warmup") {
        warmup = std::stoi(value());
      } else if (arg == "--images") {
        images = std::stoi(value());
      } else if (arg == "--scripts") {
        scripts = std::stoi(value());
      } else if (arg == "--timeout-ms") {
        browser.timeout_ms = std::stoi(value());
      } else if (arg == "--chromium") {
        browser.chromium = value();
      } else if (arg == "--chromium-arg") {
        browser.extra_args.push_back(value());
      } else if (arg == "--log") {
        browser.log_path = value();
      } else if (arg == "--max-seconds") {
        max_seconds = std::stod(value());
      } else if (arg == "--keep-going") {
        keep_going = true;
      } else if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else {
        Usage("unknown option " + arg);
      }
    } catch (const std::exception&) {
      // Usage calls exit rather than throwing, so an unknown option or a missing value never
      // reaches this handler.
      Usage("bad value for " + arg);
    }
  }
  // --make-site wins over --url: only images and scripts are used, and no browser starts.
  if (!site.empty()) {
    try {
      MakeSite(site, images, scripts);
    } catch (const std::exception& e) {
      std::cerr << "page_load: " << e.what() << "\n";
      return 1;
    }
    std::cout << "site=" << site << " images=" << images << " scripts=" << scripts << std::endl;
    return 0;
  }
  if (url.rfind("http://127.", 0) != 0) Usage("--url must be http:// on 127.0.0.0/8");
  if (loads < 1) Usage("--loads must be at least 1");

  // A slow proxy (each load many seconds) must not hold the whole benchmark:
  // past the limit the loads done so far make the figure.
  const auto start = std::chrono::steady_clock::now();
  // With the default of 0 there is no limit; the clock starts before the warm-up loads, so they
  // count against it.
  const auto out_of_time = [&] {
    return max_seconds > 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
               max_seconds;
  };
  std::string first_error;
  for (int w = 0; w < warmup; ++w) {
    const PageLoad load =
        LoadPage(browser, WithLoad(url, "w" + std::to_string(w)), images, scripts);
    // Exit status stays 0 even here: the single output line carries the failure for the calling
    // script.
    if (!load.ok) {
      // The cache this run is meant to measure is not warm: no figure.
      std::cout << "loads=0 ok=0 errors=1 median_ms=0 error=warm-up:" << Word(load.error)
                << std::endl;
      return 0;
    }
  }
  std::vector<double> times;
  int errors = 0;
  std::string all;
  // The n > 0 test lets the first measured load run even when warm-up already used up the time.
  for (int n = 0; n < loads && !(n > 0 && out_of_time()); ++n) {
    const PageLoad load = LoadPage(browser, WithLoad(url, std::to_string(n)), images, scripts);
    if (load.ok) {
      times.push_back(load.load_ms);
      all += (all.empty() ? "" : ",") + Fixed1(load.load_ms);
      continue;
    }
    ++errors;
    // Only the first error is reported, even with --keep-going.
    if (first_error.empty()) first_error = load.error;
    if (!keep_going) break;
  }
  // Without any good load, min and max stay 0; the element searches would return end() on an empty
  // vector.
  double low = 0;
  double high = 0;
  if (!times.empty()) {
    low = *std::min_element(times.begin(), times.end());
    high = *std::max_element(times.begin(), times.end());
  }
  // loads counts good and failed loads, and without --keep-going at most one of them failed;
  // Median gives 0 and Word gives "-" when times is empty.
  std::cout << "loads=" << times.size() + static_cast<size_t>(errors) << " ok=" << times.size()
            << " errors=" << errors << " median_ms=" << Fixed1(Median(times))
            << " min_ms=" << Fixed1(low) << " max_ms=" << Fixed1(high) << " all_ms=" << Word(all)
            << " error=" << Word(first_error) << std::endl;
  return 0;
}
