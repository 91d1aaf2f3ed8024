#pragma once
// Cache maintenance: preparing the cache at start-up, expiring old pages
// while the server runs, and cleaning up the file cache at shutdown.
//
// Threads: everything but TClearSaveThread runs on the main thread. In file
// mode each clear-timer tick starts one TClearSaveThread, which lists the
// cache directory and deletes expired files beside the client threads that
// read and write them; it shares nothing with them but the directory (see
// file_store.h) and the ActiveThreads counter. Two passes may overlap when
// one outlasts the timer interval; the loser of a deletion simply fails.

namespace zelt {

// Start-up: in file mode (Caching 1) reads Options/SaveDir (empty gives
// "SaveData", written back) and creates the directory; in every mode reads
// MaxSaveAge into ServerState; in file mode ends with ClearCacheDir, so every
// start begins with an empty file cache, and starts the in-memory index of
// the directory (StartCacheIndex). Throws SettingsError or
// TimeEncodeError("Invalid argument to time encode").
void PrepareCache();

// Deletes every entry of SaveDir whose name does not begin with "."; a
// deletion that fails (a subdirectory, a file we may not delete) is ignored.
void ClearCacheDir();

// The clear timer's tick, on the main thread. File mode: starts a
// TClearSaveThread and returns at once, without waiting for it. SQL mode:
// runs PurgeExpiredPages here and returns when it has finished (the window
// waits meanwhile). Other modes: nothing. Never throws.
void ClearTimerTimer();

// One expiry pass over the file cache. Each instance runs once.
class TClearSaveThread {
 public:
  // Runs Execute on a new detached thread that owns the instance and frees
  // it when the pass ends; returns at once. When no thread can be started,
  // this pass is skipped and the next tick tries again. Never throws.
  static void Start();

  // Passes started by Start that have not yet ended. Once it reads 0, all
  // that those passes did (their reads of the settings included) happened
  // before the read, so settings may then be changed safely.
  static int Running();

  // The pass, on the calling thread. Counts itself in ActiveThreads while it
  // runs (on every path out). Deletes each cache file whose time code lies
  // more than MaxSaveAge before the current moment, the moment being taken
  // once for the whole pass; entries whose extension is no time code are
  // left alone, and a deletion that fails is tried again by the next pass.
  void Execute();
};

// Shutdown: in file mode stops the index, empties the cache directory and
// removes it; each step's failure is ignored. Never throws.
void ShutdownCache();

}  // namespace zelt
