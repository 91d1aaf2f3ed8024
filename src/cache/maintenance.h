#pragma once
// Cache maintenance: preparing the cache at start-up, expiring old pages
// while the server runs, and cleaning up the file cache at shutdown.

namespace zelt {

// Start-up: in file mode (Caching 1) reads Options/SaveDir (empty gives
// "SaveData", written back) and creates the directory; in every mode reads
// MaxSaveAge into ServerState; in file mode ends with ClearCacheDir, so every
// start begins with an empty file cache. Throws SettingsError or
// TimeEncodeError("Invalid argument to time encode").
void PrepareCache();

// Deletes every entry of SaveDir whose name does not begin with "."; a
// deletion that fails (a subdirectory, a file we may not delete) is ignored.
void ClearCacheDir();

// The clear timer's tick, on the main thread: starts an expiry pass.
void ClearTimerTimer();

// Shutdown: in file mode empties the cache directory and removes it; each
// step's failure is ignored. Never throws.
void ShutdownCache();

}  // namespace zelt
