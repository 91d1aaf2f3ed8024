#include "app/startup.h"

#include "access/access_rules.h"
#include "access/client_table.h"
#include "admin/metrics.h"
#include "cache/maintenance.h"
#include "cache/page_key.h"
#include "cache/sql_store.h"
#include "core/date_time.h"
#include "core/error.h"
#include "core/int_conv.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "core/version.h"
#include "manybase/pool.h"
#include "net/socket_layer.h"
#include "proxy/access_log.h"
#include "proxy/request_parser.h"

namespace zelt {
namespace {

std::string SettingsMoment(double moment) {
  return FormatMoment(moment, LocaleDateSeparator(), LocaleTimeSeparator());
}

// A database that cannot be reached at all stops start-up here with its
// own message.
void StartSqlCache() {
  const std::string user = ReadTextSetting("SQL", "User", "SYSDBA");
  const std::string password = ReadTextSetting("SQL", "Password", "bfgkbsxzp");
  const std::string alias = ReadTextSetting("SQL", "Alias", "zelt");
  const int32_t connections = ReadIntSetting("SQL", "Connections", 32);
  StartPool(alias, connections, user, password);
  PurgeExpiredPages(NoConnection::kRaise);
}

}  // namespace

void MainFormCore::ReadTimersAndLimits() {
  SetShowTimerInterval(ReadIntSetting("General", "ShowTimer", 1000));
  SetClearTimerInterval(ReadIntSetting("General", "ClearTimer", 300000));
  ServerState.BaseSocketIdle = ReadIntSetting("General", "BaseSocketIdle", 15000);
  ServerState.ThreadSocketIdle = ReadIntSetting("General", "ThreadSocketIdle", 1000);
  ServerState.MinSaveSize = ReadIntSetting("General", "MinSaveSize", 0);
  ServerState.MaxSaveSize = ReadIntSetting("General", "MaxSaveSize", 1000000);
  ServerState.AdminHost = ReadTextSetting("Access", "AdminHost", "0.0.0.0");
  ServerState.AdminPort = ReadIntSetting("Access", "AdminPort", 33333);
  ReadTunnelSettings();
}

namespace {

// A master proxy that is this proxy itself would send every request round
// in a circle until the threads run out.
void RefuseMasterProxyThatIsThisProxy() {
  if (ServerState.ProxyMode != 2) return;
  TClientSocket master;
  master.Port = ServerState.MasterProxyPort;
  (IsDottedAddress(ServerState.MasterProxyServer) ? master.Address : master.Host) =
      ServerState.MasterProxyServer;
  sockaddr_in target{};
  try {
    target = master.Resolve();
  } catch (const SocketError&) {
    return;  // not resolvable now: each request finds out for itself
  }
  if (IsOwnListener(target)) {
    throw Error("The master proxy " + ServerState.MasterProxyServer + ":" +
                std::to_string(ServerState.MasterProxyPort) + " is this proxy itself");
  }
}

}  // namespace

void MainFormCore::OpenListeners() {
  // The optional access log and metrics port: absent keys mean off, and
  // nothing is written back for them.
  if (const std::string access_log = ReadSetting("Options", "AccessLog"); !access_log.empty()) {
    OpenAccessLog(access_log);
  }
  ServerSocket1.Activate();
  ServerState.ListenPort = ServerSocket1.BoundPort();
  if (const auto metrics_port = ParseInteger(ReadSetting("Access", "MetricsPort"))) {
    MetricsSocket.Port = *metrics_port;
    MetricsSocket.Address = ServerSocket1.Address;
    MetricsSocket.Handler = &ServeMetrics;
    MetricsSocket.Activate();
    ServerState.MetricsPort = MetricsSocket.BoundPort();
  }
  RefuseMasterProxyThatIsThisProxy();
}

void MainFormCore::FormCreate() {
  // 1-2. Empty client table, zero counters.
  ClearClientTable();
  ResetCounters();
  // 3. Page key table.
  BuildCrcTable(0xEDB88320);

  // 4-6. Port, proxy mode, cache mode.
  ServerSocket1.Port = ReadPortSetting("Options", "Port", 3128);
  ServerSocket1.Address = ReadListenAddress();
  ReadProxyMode();
  ServerState.Caching = ReadIntSetting("Options", "Caching", 1);

  // 7-10. Start moment and version, recorded in the settings file.
  ServerState.StartTime = Now();
  ServerState.ServerVersion = ReadVersionText("FileVersion");
  WriteSetting("General", "Version", ServerState.ServerVersion);
  WriteSetting("Activity", "Start", SettingsMoment(ServerState.StartTime));

  // 11. Cache directory and expiry age.
  PrepareCache();

  // 12. SQL mode: connection pool and the first purge.
  if (ServerState.Caching == 2) StartSqlCache();

  // 13. Outside SQL mode the database group is out of sight.
  if (ServerState.Caching != 2) SetOuterHeight(258);

  // 14-15. Access default and rules.
  ServerState.DefaultAccess = ReadIntSetting("Access", "Default", 1) != 0;
  LoadAccessRules();

  // 16-18. Timer intervals, upstream time-outs, the cache size window, the
  // administrator's address and port.
  ReadTimersAndLimits();

  // 19. Listen (and open the access log first, when there is one).
  OpenListeners();

  // 20. Timers, the show timer first.
  EnableShowTimer();
  EnableClearTimer();
}

void MainFormCore::FormClose() {
  WriteSetting("Activity", "Stop", SettingsMoment(Now()));
  ShutdownCache();
}

}  // namespace zelt
