#pragma once
// The file page store: each cached page is a file of its own in the cache
// directory ServerState.SaveDir, named "<key>.<time code>" (1611426377.03H,
// -1171937751.000), holding exactly the page's bytes. The content is
// nothing but the page; the URL the page was stored for is kept in memory
// only (in the index, file_index.h), so that a page is served for its own
// URL and not for another that happens to have the same key.
//
// Every function here may be called by any thread at once (client threads
// read and write, the expiry thread lists and deletes) and takes no lock:
// the only coordination is the file system's. Pages are written into a file
// without a name (or under a temporary name beginning with ".") and named
// only once whole, so a reader sees a whole page or none. Names beginning
// with "." are never pages: the lookup, the counts, expiry and clearing all
// pass them by.
//
// All directory access of the cache goes through this file and the index
// it keeps of the directory (file_index.h). While the index runs, lookups
// and the two figures come from it and need no listing of the directory;
// what they return is what the directory holds, with changes made by others
// taken in within moments.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelt {

class FileIndex;

// Copies the page of `url` (a page URL, page_key.h's PageUrl) stored under
// `page_crc` into `*page` and returns true. A file named
// "<page_crc>.<anything>" in the cache directory is the page when this
// process stored it for `url`, or when it was not stored by this process at
// all (placed by hand, left by an earlier run), however old; a file this
// process stored for another URL is not. With several, one stored for `url`
// is preferred, otherwise any one. Caching 0, a missing directory, no such
// file, a match that cannot be opened or is no regular file (a
// subdirectory, a FIFO) and a read that fails part way are misses (false,
// `*page` untouched). Never throws.
bool FileStoreRead(int32_t page_crc, std::string_view url, std::string* page);

// Stores `page` of `url` under `page_crc` as "<page_crc>.<code>", the code
// of the current minute since StartTime; a file of that name stored for the
// same URL earlier in the same minute is replaced. When that name holds
// another URL's page of the same key, the page goes to
// "<page_crc>.<n>.<code>" with the lowest n from 1 that is not another
// URL's (up to a few; beyond that the page is not stored). Caching 0 stores
// nothing. A page that cannot be written is not stored and leaves no file
// behind; nothing is reported. Never throws.
void FileStoreWrite(int32_t page_crc, std::string_view url, const std::string& page);

// The sum of the sizes of the regular files in the cache directory whose
// names do not begin with ".", each taken as the low 32 bits of its length
// and the sum wrapping like a signed 32-bit integer. Other entries
// (subdirectories, links) add 0. A missing directory gives 0. Never throws.
int32_t CacheDirSize();

// The number of entries of any kind in the cache directory whose names do
// not begin with "." (a subdirectory counts as one). A missing directory
// gives 0. Never throws.
int32_t CacheDirCount();

// Calls `visit` with the name of each entry of the cache directory that does
// not begin with ".", in the directory's own order. An entry added or
// removed meanwhile may or may not be visited. A missing directory visits
// nothing. Throws only what `visit` throws (the listing is closed first).
void ForEachCacheEntry(const std::function<void(std::string_view name)>& visit);

// Deletes the cache directory's entry `name` and returns true when it is
// gone. A subdirectory or an entry we may not delete stays (false).
bool RemoveCacheEntry(std::string_view name);

// Starts keeping the in-memory index of SaveDir (after stopping one kept
// before), from a listing taken now; from then on lookups, CacheDirSize and
// CacheDirCount need no listing of the directory. For start-up, once the
// directory has been prepared. Without it, or while the index cannot follow
// the directory, every function here lists the directory instead. Never
// throws.
void StartCacheIndex();

// Stops the index and frees what it held; lookups that run meanwhile or
// later list the directory. For shutdown. Never throws.
void StopCacheIndex();

// The index itself, for tests (its test hooks).
FileIndex& CacheIndexForTest();

// Deletes what writes cut short by a crash left behind: the cache
// directory's entries named like our temporary files. Meant for start-up
// and shutdown; a write running meanwhile merely loses its page. Never
// throws.
void RemoveStaleTemporaryFiles();

}  // namespace zelt

namespace zelt {

// Whether `name` is one a lookup could match: "<signed decimal key>.<anything>".
// Only such entries, and this store's own temporary files, are ever
// deleted from the cache directory: an administrator's SaveDir may hold
// other files, which stay.
bool IsPageName(std::string_view name);

// Closes the file store for the stop: stores already under way finish
// (waited for up to a few seconds), later ones store nothing. Then the
// directory can be emptied without a page landing in it afterwards.
void CloseFileStore();

// Opens it again (start-up; tests).
void OpenFileStore();

}  // namespace zelt
