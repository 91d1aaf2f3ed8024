#include "admin/metrics.h"

#include <cinttypes>
#include <cstdio>

#include "access/client_table.h"
#include "core/error.h"
#include "core/server_state.h"
#include "net/replies.h"
#include "net/request_reader.h"

namespace zelt {
namespace {

// Seconds since 1970 of a date-time value (days since 30.12.1899, local).
// The offset of local time is taken as it stands now.
double UnixSeconds(double moment) {
  // The current offset east of UTC is subtracted, which turns local days into UTC seconds. 25569
  // is the day count of 1.1.1970. For example, moment 25570.5 at offset +3600 gives 1.5 * 86400 -
  // 3600 = 126000.
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return (moment - 25569.0) * 86400.0 - static_cast<double>(local.tm_gmtoff);
}

// Writes the HELP line, the TYPE line and one integer sample. snprintf keeps the whole text within
// the 512-byte buffer.
void Metric(std::string* out, const char* name, const char* type, const char* help, int64_t value) {
  char line[512];
  std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s %" PRId64 "\n", name, help, name,
                type, name, value);
  *out += line;
}

// Content-Length counts the body bytes, which tells the scraper where the body ends.
std::string Reply(const char* status, const char* type, const std::string& body) {
  return std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

std::string BuildMetricsText(const StatsSources& sources) {
  std::string out;
  // The thread serving this scrape is not the server's work.
  Metric(&out, "zelt_active_threads", "gauge",
         "Client threads serving a connection, and expiry passes running.",
         ServerState.ActiveThreads.load(std::memory_order_relaxed) - 1);
  Metric(&out, "zelt_requests_total", "counter", "Requests that passed the access check.",
         ServerState.RequestCount.load(std::memory_order_relaxed));
  Metric(&out, "zelt_external_bytes_total", "counter", "Bytes received from upstream servers.",
         ServerState.ExternalBytes.load(std::memory_order_relaxed));
  Metric(&out, "zelt_client_bytes_total", "counter",
         "Bytes of answers passed to clients, from upstream or from the cache.",
         ServerState.ClientBytes.load(std::memory_order_relaxed));
  // CountClients takes the client table's lock for the count.
  Metric(&out, "zelt_clients", "gauge", "Client addresses recorded since start.", CountClients());
  // The raw mode number is exported as it stands; the help text names the meanings of 1 and 2.
  Metric(&out, "zelt_cache_mode", "gauge", "Cache mode: 1 files, 2 PostgreSQL, other: off.",
         ServerState.Caching);
  Metric(&out, "zelt_cache_objects", "gauge", "Pages in the cache.", sources.cache_object_count());
  // In any other mode 0 is written and the source is not called, so the series is always present.
  Metric(&out, "zelt_cache_bytes", "gauge", "Bytes in the file cache directory.",
         ServerState.Caching == 1 ? sources.cache_dir_size() : 0);
  const bool sql = ServerState.Caching == 2;
  Metric(&out, "zelt_db_connections_created", "gauge", "Open database connections.",
         sql ? sources.created_connections() : 0);
  Metric(&out, "zelt_db_connections_free", "gauge", "Idle database connections.",
         sql ? sources.free_connections() : 0);
  // The start time is a fraction of a second, and Metric writes only integers, so this sample is
  // formatted on its own with millisecond precision.
  char start[256];
  std::snprintf(start, sizeof start,
                "# HELP zelt_start_time_seconds Moment of the server's start.\n"
                "# TYPE zelt_start_time_seconds gauge\nzelt_start_time_seconds %.3f\n",
                UnixSeconds(ServerState.StartTime));
  out += start;
  return out;
}

void ServeMetrics(TWinSocketStream& client, const std::string& client_address) {
  std::string request;
  try {
    request = ReadRequest(client);
  } catch (const Error&) {
    return;
  }
  // An empty request gets no answer at all.
  if (request.empty()) return;
  std::string reply;
  // The address is checked before the path, so any other client gets 403 whatever it asked for.
  if (client_address != "127.0.0.1" && client_address != ServerState.AdminHost) {
    reply = Reply("403 Forbidden", "text/plain", "Forbidden\n");
  } else if (request.rfind("GET /metrics ", 0) != 0 && request.rfind("GET /metrics?", 0) != 0) {
    reply = Reply("404 Not Found", "text/plain", "Not found\n");
  } else {
    reply = Reply("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                  BuildMetricsText(LiveStatsSources()));
  }
  try {
    WriteText(reply, client);
  } catch (const Error&) {
    // The scraper went away.
  }
}

}  // namespace zelt
