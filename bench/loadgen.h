#pragma once
// A load generator for HTTP proxies and origins, the way browsers on a LAN
// use them: every request opens a new TCP connection, sends one GET, reads
// the answer and checks it (status line and the exact body length). By
// default the GET is HTTP/1.0 and the answer ends with the server's close;
// with `http11` it is the HTTP/1.1 GET of a browser that asks to keep the
// connection, the answer ends where its Content-Length or chunked framing
// says, and the client closes. With `tunnel` each request first asks the
// proxy for a tunnel to the origin (CONNECT) and sends the GET through it,
// as a browser does for HTTPS (the bytes inside stay plain HTTP here: a
// tunnel moves whatever it is given). Used by bench/run-bench.sh through the
// `loadgen` program; the functions here are what its test drives.
//
// RunLoad spreads `clients` concurrent connections over `threads` threads,
// each with an epoll loop of its own and non-blocking sockets, so that two
// threads can keep a hundred connections busy without a thread per client
// competing with the server for the two cores. Threads share only the
// request counter (an atomic) and merge their tallies when they end.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelt::bench {

// "http://host[:port]/path" split into its parts; throws std::invalid_argument
// on anything else (no other scheme, IPv4 dotted host or a name).
struct Url {
  std::string host;
  int port = 80;
  std::string path = "/";         // with the query, if any
  std::string Authority() const;  // "host:port"
};
Url ParseUrl(const std::string& text);

struct LoadOptions {
  Url url;                 // the page asked for
  std::string proxy_host;  // empty: connect to the origin itself (origin-form)
  int proxy_port = 0;
  bool unique_urls = false;  // add "?n=<tag><counter>" ("&n=" after a query)
  std::string unique_tag;    // keeps runs apart, so one run's misses stay misses
  int clients = 1;           // connections in flight at any moment
  int threads = 1;
  int64_t requests = 0;      // total to complete; 0: until `duration_ms`
  int64_t duration_ms = 0;   // with requests == 0: issue new ones for this long
  int64_t expect_body = -1;  // exact body length; -1: Content-Length, if sent
  int timeout_ms = 30000;    // one request, connect to close
  // HTTP/1.1 with Host and "Proxy-Connection: keep-alive" (through a proxy)
  // or "Connection: keep-alive" (direct); the answer is complete at the end
  // its framing gives (Content-Length, chunked; until the close without
  // either), and bytes past that end, already received, make it a length
  // error. Still one request per connection.
  bool http11 = false;
  // Needs a proxy. Each connection first sends "CONNECT host:port HTTP/1.1"
  // with a Host header for the URL's origin and reads the proxy's answer
  // header block: anything but "HTTP/1.x 2xx" is a status error, at once.
  // Then the GET goes through the tunnel in origin form, as to the origin
  // itself, and its answer is read and judged as without a proxy; bytes the
  // proxy sent after its header block are the answer's first bytes. The
  // request's time runs from the connect to the proxy.
  bool tunnel = false;
};

struct LoadResult {
  int64_t ok = 0;
  // Failed requests by cause; each failed request counts once.
  int64_t connect_errors = 0;  // refused, unreachable, no local port, not connected in time
  int64_t status_errors = 0;   // no "HTTP/1.x 200" status line (tunnel: or no 2xx to CONNECT)
  int64_t length_errors = 0;   // body shorter or longer than expected, or broken chunked framing
  int64_t io_errors = 0;       // reset or failed send/receive
  int64_t timeouts = 0;        // connected, but the answer not over within timeout_ms
  int64_t body_bytes = 0;      // of the good answers
  int64_t total_bytes = 0;     // everything received
  double seconds = 0;          // first connect to last close
  // Duration runs: good answers completed within the run's duration, and
  // that duration. The rate is taken over this window, so that a few
  // stragglers (a dropped SYN retried seconds later) count as slow
  // requests, not as a longer run.
  int64_t ok_in_window = 0;
  double window_seconds = 0;
  std::vector<double> latencies_ms;  // good answers, sorted

  int64_t Errors() const {
    return connect_errors + status_errors + length_errors + io_errors + timeouts;
  }
  double RequestsPerSecond() const;
  double MeanMs() const;
  double PercentileMs(double fraction) const;  // 0.5, 0.99
  double MegabytesPerSecond() const;           // body bytes, 1 MB = 10^6 bytes
  // One line of key=value pairs, for scripts.
  std::string Summary() const;
};

// Runs the load and returns the tally; never throws for a failed request
// (it is counted), throws std::runtime_error when no epoll/socket can be made
// and std::invalid_argument for a tunnel without a proxy.
LoadResult RunLoad(const LoadOptions& options);

struct IdleOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 1000;
  pid_t server_pid = 0;           // 0: no memory figure
  int settle_ms = 4000;           // at most this long waiting for the server's RSS to stop moving
  int connect_timeout_ms = 8000;  // for opening them all, reopens included
  // A connection the server closes after this long was dropped for being
  // idle (a proxy's request wait, 10 s in Zelt) and is opened again.
  int reopen_after_ms = 9000;
  // Connects under way at once: many, so that the SYNs a short listen queue
  // dropped (retried a second later) do not hold up the rest.
  int in_flight = 1024;
  int connect_rate = 2000;  // new connections per second, at most
};

struct IdleResult {
  int opened = 0;          // connections that completed their connect
  int held = 0;            // still open when measured
  int connect_errors = 0;  // could not be opened in time
  int dropped = 0;         // opened, then closed by the server before the measurement
  int reopened = 0;        // closed by the server's idle rule, opened again
  int64_t rss_before_kib = -1;
  int64_t rss_after_kib = -1;
  double seconds = 0;  // opening and settling

  int Errors() const { return connect_errors + dropped; }
  // RSS increase per held connection in bytes; -1 without a server pid.
  double BytesPerConnection() const;
  std::string Summary() const;
};

// Opens `connections` connections that send nothing, waits until the server
// has taken them in (its RSS stops changing), reads the server's RSS and
// checks that every connection is still open; then closes them all. A
// connection that the server closes after reopen_after_ms is opened again,
// so that all of them are open together at the end.
IdleResult RunIdle(const IdleOptions& options);

// VmRSS of a process in KiB from /proc/<pid>/status; -1 when unreadable.
int64_t ReadRssKib(pid_t pid);

// Raises this process's open-file limit to its hard limit (connections are
// files); returns the new soft limit.
int64_t RaiseFileLimit();

}  // namespace zelt::bench
