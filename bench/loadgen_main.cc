// loadgen: new-connection-per-request HTTP load (optionally through a
// CONNECT tunnel), one big download, or a pile of idle connections, against
// a proxy or an origin on this machine.
// Prints one line of key=value pairs (see LoadResult::Summary) for scripts.

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "loadgen.h"

namespace {

// Parses the command line into either load options or idle options, validates the combination,
// runs the chosen mode and prints its one-line summary. Exit status is 2 for any usage problem
// (printed with the usage text), 1 when the run itself throws, and 0 otherwise. Options that
// belong to the other mode are parsed but ignored; for example, --clients does nothing under
// --idle.
constexpr const char kUsage[] =
    "usage:\n"
    "  loadgen --url http://HOST:PORT/PATH [--proxy HOST:PORT] [--clients N] [--threads N]\n"
    "          (--requests N | --duration SECONDS) [--unique [--tag TEXT]]\n"
    "          [--body-len BYTES] [--timeout-ms MS] [--http11] [--tunnel]\n"
    "  loadgen --idle N --connect HOST:PORT [--pid SERVER_PID] [--settle-ms MS]\n"
    "          [--in-flight N] [--connect-rate PER_SECOND] [--connect-timeout-ms MS]\n"
    "          [--reopen-after-ms MS]\n"
    "Every request opens a new connection and reads until the server closes (see\n"
    "--http11); an answer counts as good with an \"HTTP/1.x 200\" status and the\n"
    "exact body length (--body-len, else the Content-Length). --unique adds\n"
    "?n=<tag><counter> to the URL.\n"
    "--http11 sends a browser's HTTP/1.1 GET (Proxy-Connection: keep-alive through a\n"
    "proxy, Connection: keep-alive direct), reads the answer by its Content-Length or\n"
    "chunked framing and closes; still one request per connection.\n"
    "--tunnel (needs --proxy) opens each connection with \"CONNECT HOST:PORT HTTP/1.1\",\n"
    "requires a 2xx answer (else a status error) and sends the GET through the\n"
    "tunnel as to the origin itself.\n"
    "--idle opens N connections that send nothing and reports how many the server\n"
    "holds and how much its RSS grew.\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "loadgen: " << problem << "\n" << kUsage;
  std::exit(2);
}

// Splits at the last colon, so everything before it is the host. std::atoi yields 0 for a
// non-numeric port such as "h:x", which the range check then rejects alongside 0 and anything
// above 65535.
void SplitHostPort(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) Usage("expected HOST:PORT, got " + text);
  *host = text.substr(0, colon);
  *port = std::atoi(text.c_str() + colon + 1);
  if (host->empty() || *port <= 0 || *port > 65535) Usage("bad HOST:PORT " + text);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelt::bench;
  LoadOptions load;
  IdleOptions idle;
  bool have_url = false;
  bool idle_mode = false;
  std::string connect;
  // Two threads unless --threads overrides it, whatever LoadOptions itself defaults to.
  load.threads = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing the loop index, so a value is never read again as an
    // option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    // std::stoi, std::stoll and std::stod throw std::invalid_argument or std::out_of_range on bad
    // numbers, and ParseUrl throws std::invalid_argument. Usage exits directly instead of
    // throwing, so it never reaches these handlers.
    try {
      if (arg == "--url") {
        load.url = ParseUrl(value());
        have_url = true;
      } else if (arg == "--proxy") {
        SplitHostPort(value(), &load.proxy_host, &load.proxy_port);
      } else if (arg == "--clients") {
        load.clients = std::stoi(value());
      } else if (arg == "--threads") {
        load.threads = std::stoi(value());
      } else if (arg == "--requests") {
        load.requests = std::stoll(value());
      } else if (arg == "--duration") {
        // Seconds may be fractional and are truncated to milliseconds: "0.25" becomes 250, while
        // "0.0004" becomes 0 and then fails the requests/duration check.
        load.duration_ms = static_cast<int64_t>(std::stod(value()) * 1000);
      } else if (arg == "--unique") {
        load.unique_urls = true;
      } else if (arg == "--tag") {
        load.unique_tag = value();
      } else if (arg == "--body-len") {
        load.expect_body = std::stoll(value());
      } else if (arg == "--timeout-ms") {
        load.timeout_ms = std::stoi(value());
      } else if (arg == "--http11") {
        load.http11 = true;
      } else if (arg == "--tunnel") {
        load.tunnel = true;
      } else if (arg == "--idle") {
        idle_mode = true;
        // Seeing --idle alone selects idle mode, even if --url was also given.
        idle.connections = std::stoi(value());
      } else if (arg == "--connect") {
        SplitHostPort(value(), &idle.host, &idle.port);
      } else if (arg == "--pid") {
        idle.server_pid = std::stoi(value());
      } else if (arg == "--connect-timeout-ms") {
        idle.connect_timeout_ms = std::stoi(value());
      } else if (arg == "--reopen-after-ms") {
        idle.reopen_after_ms = std::stoi(value());
      } else if (arg == "--connect-rate") {
        idle.connect_rate = std::stoi(value());
      } else if (arg == "--in-flight") {
        idle.in_flight = std::stoi(value());
      } else if (arg == "--settle-ms") {
        idle.settle_ms = std::stoi(value());
      } else if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else {
        Usage("unknown option " + arg);
      }
    } catch (const std::invalid_argument& e) {
      Usage(e.what());
    } catch (const std::out_of_range&) {
      Usage("value out of range for " + arg);
    }
  }
  // Raised before either mode, since each connection needs a file descriptor.
  RaiseFileLimit();
  try {
    if (idle_mode) {
      // Port 0 means --connect never succeeded, because SplitHostPort rejects a port of 0 itself.
      if (idle.port == 0) Usage("--idle needs --connect HOST:PORT");
      std::cout << RunIdle(idle).Summary() << std::endl;
      return 0;
    }
    if (!have_url) Usage("--url is required");
    // Checked here so the user gets the usage text, instead of the std::invalid_argument that
    // RunLoad would throw.
    if (load.tunnel && load.proxy_host.empty()) Usage("--tunnel needs --proxy HOST:PORT");
    // Rejects both zero (neither given) and both positive: a run is bounded either by count or by
    // time.
    if ((load.requests > 0) == (load.duration_ms > 0)) {
      Usage("give exactly one of --requests and --duration");
    }
    std::cout << RunLoad(load).Summary() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "loadgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
