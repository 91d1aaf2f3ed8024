#pragma once
// ServerState: the one process-wide record of loaded settings and counters.
//
// Settings fields are written by the main thread during start-up, before the
// listening socket opens and before any thread that reads them starts, and
// are only read afterwards; thread creation orders those writes before every
// read, so they need no lock.
//
// The counters are updated by every client thread and read by the timers and
// the statistics pages. No reader needs two counters to agree, so each one
// is a relaxed atomic and no lock guards them.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zelt {

// Ports first to last, both included.
struct PortRange {
  int32_t first = 0;
  int32_t last = 0;
};

struct ServerStateRecord {
  // Counters.
  std::atomic<int32_t> ActiveThreads{0};
  std::atomic<int32_t> RequestCount{0};
  std::atomic<int64_t> ExternalBytes{0};
  std::atomic<int64_t> ClientBytes{0};

  // Load values of the monitor; the main thread alone uses them.
  int64_t ExternalPrevious = 0;
  int64_t ExternalPeak = 0;
  int64_t ClientPrevious = 0;
  int64_t ClientPeak = 0;

  // Settings and start-up values, fixed once the socket listens.
  double StartTime = 0;   // days since 30.12.1899, local time
  double MaxSaveAge = 0;  // fraction of a day
  std::string SaveDir;
  std::string ServerVersion;
  int32_t Caching = 0;
  int32_t ProxyMode = 1;
  std::string MasterProxyServer;
  int32_t MasterProxyPort = 0;
  bool DefaultAccess = true;
  int32_t BaseSocketIdle = 15000;
  int32_t ThreadSocketIdle = 1000;
  int32_t MinSaveSize = 0;
  int32_t MaxSaveSize = 1000000;
  std::string AdminHost;
  int32_t AdminPort = 33333;
  // The ports this proxy listens on (the metrics port 0 when it has none):
  // a request must not lead back to them. Atomics: each is known only once
  // its socket is bound, when the client threads may already be serving.
  std::atomic<int32_t> ListenPort{0};
  std::atomic<int32_t> MetricsPort{0};
  // The ports a CONNECT tunnel may reach (none: no tunnels), and the
  // silence in ms after which a tunnel is closed.
  std::vector<PortRange> TunnelPorts{{443, 443}};
  int32_t TunnelIdle = 600000;

  bool TunnelPortAllowed(int32_t port) const {
    for (const PortRange& range : TunnelPorts) {
      if (port >= range.first && port <= range.last) return true;
    }
    return false;
  }
};

extern ServerStateRecord ServerState;

// Sets the four traffic counters and the four monitor values to 0.
void ResetCounters();

// Adds n to a counter without ordering other memory.
inline void Bump(std::atomic<int32_t>& counter, int32_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}
inline void Bump(std::atomic<int64_t>& counter, int64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// Counts the calling thread in ActiveThreads for the life of the object, on
// every path out, an exception included.
class ActiveThreadScope {
 public:
  ActiveThreadScope() { Bump(ServerState.ActiveThreads, 1); }
  ~ActiveThreadScope() { Bump(ServerState.ActiveThreads, -1); }
  ActiveThreadScope(const ActiveThreadScope&) = delete;
  ActiveThreadScope& operator=(const ActiveThreadScope&) = delete;
};

}  // namespace zelt
