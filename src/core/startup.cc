#include "core/startup.h"

#include "access/access_rules.h"
#include "access/client_table.h"
#include "cache/maintenance.h"
#include "cache/page_key.h"
#include "core/date_time.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "core/version.h"

namespace zelt {
namespace {

std::string SettingsMoment(double moment) {
  return FormatMoment(moment, LocaleDateSeparator(), LocaleTimeSeparator());
}

}  // namespace

void MainFormCore::FormCreate() {
  // 1-2. Empty client table, zero counters.
  ClearClientTable();
  ResetCounters();
  // 3. Page key table.
  BuildCrcTable(0xEDB88320);

  // 4-6. Port, proxy mode, cache mode.
  ServerSocket1.Port = ReadIntSetting("Options", "Port", 3128);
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

  // 13. Outside SQL mode the database group is out of sight.
  if (ServerState.Caching != 2) SetOuterHeight(258);

  // 14-15. Access default and rules.
  ServerState.DefaultAccess = ReadIntSetting("Access", "Default", 1) != 0;
  LoadAccessRules();

  // 16. Timer intervals.
  SetShowTimerInterval(ReadIntSetting("General", "ShowTimer", 1000));
  SetClearTimerInterval(ReadIntSetting("General", "ClearTimer", 300000));

  // 17. Upstream time-outs and the cache size window.
  ServerState.BaseSocketIdle = ReadIntSetting("General", "BaseSocketIdle", 15000);
  ServerState.ThreadSocketIdle = ReadIntSetting("General", "ThreadSocketIdle", 1000);
  ServerState.MinSaveSize = ReadIntSetting("General", "MinSaveSize", 0);
  ServerState.MaxSaveSize = ReadIntSetting("General", "MaxSaveSize", 1000000);

  // 18. The administrator's address and port.
  ServerState.AdminHost = ReadTextSetting("Access", "AdminHost", "0.0.0.0");
  ServerState.AdminPort = ReadIntSetting("Access", "AdminPort", 33333);

  // 19. Listen.
  ServerSocket1.Activate();

  // 20. Timers, the show timer first.
  EnableShowTimer();
  EnableClearTimer();
}

void MainFormCore::FormClose() {
  WriteSetting("Activity", "Stop", SettingsMoment(Now()));
  ShutdownCache();
}

}  // namespace zelt
