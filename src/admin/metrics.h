#pragma once
// The optional metrics endpoint (Access/MetricsPort): GET /metrics in the
// Prometheus text format, for the administrator's address and 127.0.0.1.
// It runs on a listener of its own with the proxy's client threads, so a
// scrape counts as one active thread, which the figures leave out, as the
// statistics page does.

#include <string>

#include "admin/stats_pages.h"
#include "net/socket_layer.h"

namespace zelt {

// The exposition text of the server's counters.
std::string BuildMetricsText(const StatsSources& sources);

// Answers one request on the metrics listener: 200 with the metrics for
// GET /metrics from AdminHost or 127.0.0.1, 403 for any other client, 404
// for any other path. Never throws for a failed write.
void ServeMetrics(TWinSocketStream& client, const std::string& client_address);

}  // namespace zelt
