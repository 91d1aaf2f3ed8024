#pragma once
// Readiness reports to a service manager (systemd's Type=notify protocol):
// a datagram to the socket named by $NOTIFY_SOCKET. Without that variable
// nothing is sent.

#include <string>

namespace zelt {

// Sends `state` (for example "READY=1" or "STATUS=...") and returns whether
// it was sent. Never throws.
bool NotifyServiceManager(const std::string& state);

}  // namespace zelt
