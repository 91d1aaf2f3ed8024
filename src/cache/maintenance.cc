#include "cache/maintenance.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/server_state.h"
#include "core/settings.h"

namespace zelt {

void PrepareCache() {
  if (ServerState.Caching == 1) {
    ServerState.SaveDir = ReadSetting("Options", "SaveDir");
    if (ServerState.SaveDir.empty()) {
      ServerState.SaveDir = "SaveData";
      WriteSetting("Options", "SaveDir", ServerState.SaveDir);
    }
    // An existing directory is simply used; one that cannot be created
    // shows up later as cache writes that store nothing.
    ::mkdir(ServerState.SaveDir.c_str(), 0755);
  }
  ServerState.MaxSaveAge = ReadMaxSaveAge();
  if (ServerState.Caching == 1) ClearCacheDir();
}

void ClearCacheDir() {
  DIR* directory = ::opendir(ServerState.SaveDir.c_str());
  if (directory == nullptr) return;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    ::unlinkat(::dirfd(directory), entry->d_name, 0);
  }
  ::closedir(directory);
}

void ClearTimerTimer() {
  // Expiry passes arrive with the file store.
}

void ShutdownCache() {
  if (ServerState.Caching != 1) return;
  ClearCacheDir();
  ::rmdir(ServerState.SaveDir.c_str());
}

}  // namespace zelt
