/*
 * Zeroes the process-wide traffic counters with relaxed stores and the monitor values with plain
 * writes, which only the main thread uses.
 */
#include "core/server_state.h"

namespace zelt {

ServerStateRecord ServerState;

void ResetCounters() {
  ServerState.ActiveThreads.store(0, std::memory_order_relaxed);
  ServerState.RequestCount.store(0, std::memory_order_relaxed);
  ServerState.ExternalBytes.store(0, std::memory_order_relaxed);
  ServerState.ClientBytes.store(0, std::memory_order_relaxed);
  ServerState.ExternalPrevious = 0;
  ServerState.ExternalPeak = 0;
  ServerState.ClientPrevious = 0;
  ServerState.ClientPeak = 0;
}

}  // namespace zelt
