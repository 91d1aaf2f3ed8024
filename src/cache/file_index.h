#pragma once
// An in-memory index of one cache directory: for each page key, the names
// "<key>.<anything>" present in the directory, and for every entry whose
// name does not begin with "." its size, so that a lookup, the object count
// and the byte size need no listing of the directory.
//
// The directory stays the truth; the index follows it. It is filled by one
// listing when it starts, brought in line entry by entry by the store's own
// writes and deletions (Refresh) and by the kernel's notices of what anybody
// else does, and filled anew from a listing when notices were lost.
//
// Threads: client threads and the expiry thread call FindName, Totals and
// Refresh at any time; one reader thread of the index's own, started by
// Start and ended by Stop, waits for the kernel's notices and applies them.
// See file_index.cc for what guards what.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelt {

class FileIndex {
 public:
  FileIndex();
  ~FileIndex();  // Stop(); no call may be under way or follow
  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;

  // Starts following `directory` (a path, relative to the working directory
  // or absolute), after a Stop of whatever it followed before. Lists the
  // directory before it returns, so a lookup right afterwards is answered;
  // a directory that is missing, or one the kernel will not watch, is taken
  // up by the reader thread as soon as it can be (tried a few times a
  // second). Never throws; when not even the reader thread can be started,
  // the index simply stays unknowing.
  void Start(const std::string& directory);

  // Ends the reader thread and forgets every entry; from then on the index
  // answers kUnknown. Safe to call while other threads look names up.
  void Stop();

  enum class Answer { kUnknown, kMiss, kHit };

  // kHit: `*name` is set to a name of `key` that the index holds and that
  // may be served for the page URL `url` (see Serves): one kept for `url`
  // when there is one, else one whose URL is not known. A hit is not
  // checked against changes not yet taken in, so a name deleted a moment
  // ago may come back: a caller that finds it gone calls Refresh(name) and
  // asks again. kMiss: the directory held no such name when the call was
  // made (a change made before the call is taken in first, whoever made
  // it). kUnknown: the index does not know the directory right now
  // (stopped, the directory missing or being taken up again); the caller
  // has to look for itself (and ask Serves). Any thread. A hit takes one
  // reader lock; a miss also asks the kernel once whether changes are
  // waiting, and applies them when there are.
  Answer FindName(int32_t key, std::string_view url, std::string* name) const;

  // The page URLs of the pages this process stores (page_key.h's PageUrl),
  // kept by name beside the entries. They are kept whether or not the index
  // follows the directory right now, so that a lookup that has to list the
  // directory can still tell whose page a name holds; a listing forgets the
  // URLs of names that are gone.
  enum class Match { kNo, kUnknownUrl, kSameUrl };
  // kSameUrl when `name` was stored for `url`, kNo when it was stored (or is
  // being stored) for another URL, kUnknownUrl for a name no page of this
  // process was stored under (placed by hand, left by an earlier run): such
  // a file is served for any URL of its key. Any thread; a reader lock.
  Match Serves(std::string_view name, std::string_view url) const;

  // Claims `name` (a page name "<key>.<anything>") for a page of `url` about
  // to be written under it. False when the name is kept for another URL:
  // the writer must take another name. On true the writer puts the page in
  // place under `name` (replacing whatever file is there) and then calls
  // Written, or, when the page was not stored, Abandon. While a claim is
  // open the name stays kept for `url` whatever happens to the file, so no
  // other URL's writer can take the name in the meantime. Any thread.
  bool Claim(std::string_view name, std::string_view url);
  // Ends a claim whose page was not stored. Any thread.
  void Abandon(std::string_view name);

  // The number of entries and the wrapping 32-bit sum of their sizes (each
  // the low 32 bits of a regular file's length, 0 for anything else), or
  // false when the index is unknowing; changes made before the call are
  // taken in first, as for a miss of FindName. Any thread. One blind spot: a file
  // changed in place through another hard link of it (from another
  // directory, say) brings no notice for its name here, so its size shows
  // the old length until the name itself changes or a listing is taken.
  bool Totals(int32_t* count, int32_t* size) const;

  // Brings the entry `name` (a name inside the directory) in line with the
  // directory now: added or resized when it is there, dropped when it is
  // not. For the store's own writes and deletions, so that they are seen at
  // once rather than when the notice arrives. Names beginning with "." are
  // ignored. Any thread; one stat under a writer lock.
  void Refresh(std::string_view name);

  // Refresh for a regular file `name` that this process has just written
  // with `size` bytes: nothing to look up. Ends the claim on `name`, whose
  // URL from then on stays with the name until the file is seen gone.
  // `created`: the file got the name by a link of its own where there was
  // none, so the notice of that creation tells nothing new and is taken in
  // without a look; false when it replaced a file or took a name any other
  // way. Any thread.
  void Written(std::string_view name, uint32_t size, bool created);

  // For tests. Returns once every change made to the directory before the
  // call has been applied (false after `timeout`, or when the index is not
  // following the directory).
  bool WaitForNoticesForTest(std::chrono::milliseconds timeout);
  // While set, the reader thread throws notices away as if they had been
  // lost.
  void DropNoticesForTest(bool drop);
  // Makes the reader thread act as if the kernel had reported lost notices.
  void SimulateOverflowForTest();

 private:
  struct State;  // everything, in file_index.cc
  std::unique_ptr<State> state_;
};

}  // namespace zelt
