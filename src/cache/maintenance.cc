#include "cache/maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "cache/file_store.h"
#include "cache/sql_store.h"
#include "cache/time_code.h"
#include "core/date_time.h"
#include "core/error.h"
#include "core/operator_message.h"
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
  if (ServerState.Caching == 1) {
    OpenFileStore();
    ClearCacheDir();
    RemoveStaleTemporaryFiles();
    StartCacheIndex();
  }
}

void ClearCacheDir() {
  // Only what a lookup could match: the directory may be one that holds
  // other files too (SaveDir=. is the working directory).
  ForEachCacheEntry([](std::string_view name) {
    if (IsPageName(name)) RemoveCacheEntry(name);
  });
}

void ClearTimerTimer() {
  if (ServerState.Caching == 1) {
    TClearSaveThread::Start();
  } else if (ServerState.Caching == 2) {
    PurgeExpiredPages();  // on the main thread; returns when the purge has run
  }
}

namespace {

std::atomic<int> running_passes{0};

}  // namespace

void TClearSaveThread::Start() {
  auto pass = std::make_unique<TClearSaveThread>();
  running_passes.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([pass = std::move(pass)]() mutable {
      try {
        pass->Execute();
      } catch (const std::exception& e) {
        ShowOperatorMessage(e.what());  // the thread's edge: tell the operator, end quietly
      }
      pass.reset();
      running_passes.fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the pass is skipped (the lambda, and with it
    // the instance, is already freed) and the next tick tries again.
    running_passes.fetch_sub(1, std::memory_order_relaxed);
  }
}

int TClearSaveThread::Running() { return running_passes.load(std::memory_order_acquire); }

void TClearSaveThread::Execute() {
  ActiveThreadScope active;
  const int64_t now_elapsed_ms = DurationMs(Now() - ServerState.StartTime);
  const int64_t max_age_ms = DurationMs(ServerState.MaxSaveAge);
  ForEachCacheEntry([&](std::string_view name) {
    if (!IsPageName(name)) return;  // not a page: not ours to expire
    const size_t dot = name.rfind('.');
    int64_t age_ms;
    try {
      age_ms = PageAgeMs(name.substr(dot + 1), now_elapsed_ms);
    } catch (const TimeEncodeError&) {
      return;  // an extension that is no time code: left where it is
    }
    if (age_ms > max_age_ms) RemoveCacheEntry(name);
  });
}

void ShutdownCache() {
  if (ServerState.Caching != 1) return;
  // Pages still on their way in land before the clearing or not at all.
  CloseFileStore();
  StopCacheIndex();  // nothing left to look up quickly; lookups still running list the directory
  ClearCacheDir();
  RemoveStaleTemporaryFiles();
  ::rmdir(ServerState.SaveDir.c_str());
}

}  // namespace zelt
