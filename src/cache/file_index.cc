#include "cache/file_index.h"

// Design. The entries are spread over kShards shards by page key (names
// that carry no key, by a hash of the name), each under a reader/writer lock
// of its own: every GET takes one reader lock for one hash lookup, so
// lookups never wait for one another, and a change waits only for the
// lookups of its own shard.
//
// What guards what:
//   shards[i].contents, shards[i].known   shards[i].mu
//   shards[i].urls                        shards[i].mu
//   directory                             every shard's mu: written holding
//                                         all of them, read holding any one
//   watch, watched, last_check, buffer    notices_mu
//   directory (also)                      written holding notices_mu too
//   notify_fd                             an atomic: set under notices_mu,
//                                         closed by the destructor only
//   marker_seen                           marker_mu (test barrier)
//   stopping, drop/overflow_for_test      atomics
// No call takes two shard locks except the whole-index steps (filling from a
// listing, forgetting, setting the directory), which take all of them in
// ascending order. notices_mu comes before any shard lock and before
// marker_mu: it is held over applying notices, which takes them, and is
// never taken while a shard lock is held. No other lock is taken while a
// shard lock is held; the one slow thing done under one is Refresh's
// lstat() (a few microseconds, and it must be under the lock, see below).
// notices_mu is held over slow things: a listing of the whole directory
// (after lost notices, or by the reader thread when it takes a directory
// up), which a caller catching up has to wait for anyway.
//
// Staying in line with the directory: a change never writes what it was
// told happened, it looks (lstat) and writes what is there now, and it
// looks while holding its shard's writer lock. So whoever looks last for a
// name also writes last, the index holds what the directory held at that
// moment, and every later change of the name brings one more notice and so
// one more look. Our own writes and deletions look right after the rename or
// unlink; the notice that follows looks once more and finds the same. A
// listing (at start, after lost notices, for a new directory) replaces all
// shards at once; what changed while it ran has notices queued behind it.
//
// Page URLs: the URL each page of ours was stored for is kept by name in
// its key's shard (`urls`), apart from `contents`, because it must outlive
// what `contents` does not: a listing replaces the contents, and while the
// index is unknowing they are empty, but a file of ours is still ours. A URL
// goes only when its name is seen gone (Refresh's look, or a listing that
// started after the URL was written) and no writer holds a claim on it.
// Losing one wrongly would hand that page to every URL of its key; keeping
// one too long merely keeps a file from other URLs, so when in doubt a URL
// stays.
//
// The reader thread sleeps in poll() on the notices and a wake-up eventfd,
// at most kCheckInterval at a time, so that it also notices, by looking at
// the path, a directory that was replaced without a notice reaching us (its
// parent renamed), and takes up a missing directory once it exists.
//
// Seeing the directory as it is when a request arrives: a file placed a
// moment before a lookup has its notice queued in the kernel by then (the
// kernel queues it inside the call that made the change), but the reader
// thread may not have read it yet, or may be applying the batch that holds
// it. So before FindName says "miss" and before Totals counts, the caller
// catches up (CatchUp): when the kernel holds notices or somebody is
// applying a batch, it takes notices_mu, which whoever reads the descriptor
// holds from the read until the batch is applied, and reads and applies
// what is left itself. A hit does not look: its caller opens the name
// anyway, and a name deleted a moment ago fails that open, after which the
// store refreshes the name and asks again. With nothing pending, the check
// is one FIONREAD ioctl and two atomic loads, no lock; NoticesPending says
// why that order is sound. The descriptor stays open from the first Start
// until the index is destroyed, so that the check needs no lock to keep it
// from being closed under it.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"

namespace zelt {
namespace {

constexpr size_t kShards = 16;
constexpr auto kCheckInterval = std::chrono::milliseconds(250);
// Once notices arrive, the reader thread lets more gather before it reads
// them: under load one wake-up then serves many writes instead of each
// write waking it (and paying for the wake-up in the writer too), for a
// delay that nobody can see.
constexpr auto kBatchDelay = std::chrono::milliseconds(2);
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr size_t kLongestNotice = sizeof(struct inotify_event) + NAME_MAX + 1;
constexpr std::string_view kMarkerPrefix = ".zelt-index-sync-";

// The key whose lookup a name answers: the name is "<key>.<anything>" with
// the key written as the store writes it (signed decimal, no "+", no leading
// zeros), so that exactly the names that begin with "<key>." belong to it.
std::optional<int32_t> KeyOfName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(name[0] == '-' ? 1 : 0, dot - (name[0] == '-'));
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || name[0] == '-'))) {
    return std::nullopt;  // "007.x" and "-0.x" are no key's: no key is written so
  }
  int32_t key = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dot, key);
  if (error != std::errc() || end != name.data() + dot) return std::nullopt;
  return key;
}

size_t ShardOf(const std::optional<int32_t>& key, std::string_view name) {
  if (key) return (static_cast<uint32_t>(*key) * 0x9E3779B1u) >> 28;  // top 4 bits: 16 shards
  return std::hash<std::string_view>()(name) % kShards;
}
static_assert(kShards == 16);

// Low 32 bits of a regular file's length; anything else weighs nothing.
uint32_t SizeOf(const struct stat& status) {
  return S_ISREG(status.st_mode) ? static_cast<uint32_t>(status.st_size) : 0;
}

// Names looked up by view: no string is made for a lookup.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};
template <typename Value>
using ByName = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

struct Entry {
  std::string name;
  uint32_t size;
};

// The URL a name of ours was stored for.
struct UrlRecord {
  std::string url;
  int claims = 0;  // writers between Claim and Written/Abandon
  // Creations of the name by writers of ours whose notice is still to be
  // applied (counted from Claim on; see NoticedOnlyCreated).
  int own_creations = 0;
  bool stored = false;  // a page of `url` has been put under the name
  // The listing count when last written: a listing that began later and
  // does not find the name shows that it is gone.
  uint64_t listing = 0;
};

// What one shard holds.
struct Contents {
  std::unordered_map<int32_t, std::vector<Entry>> pages;  // by key
  ByName<uint32_t> others;                                // names of no key, with sizes
  int32_t count = 0;
  uint32_t size = 0;  // wraps, like the figure it feeds

  void Put(std::string_view name, const std::optional<int32_t>& key, uint32_t entry_size) {
    uint32_t* slot = nullptr;
    if (key) {
      std::vector<Entry>& names = pages[*key];
      for (Entry& entry : names) {
        if (entry.name == name) slot = &entry.size;
      }
      if (!slot) {
        slot = &names.emplace_back(Entry{std::string(name), 0}).size;
        ++count;
      }
    } else {
      const auto [it, added] = others.try_emplace(std::string(name), 0);
      slot = &it->second;
      if (added) ++count;
    }
    size += entry_size - *slot;
    *slot = entry_size;
  }

  bool Has(std::string_view name, const std::optional<int32_t>& key) const {
    if (!key) return others.contains(name);
    const auto it = pages.find(*key);
    return it != pages.end() && std::any_of(it->second.begin(), it->second.end(),
                                            [&](const Entry& entry) { return entry.name == name; });
  }

  void Drop(std::string_view name, const std::optional<int32_t>& key) {
    if (key) {
      const auto it = pages.find(*key);
      if (it == pages.end()) return;
      std::vector<Entry>& names = it->second;
      const auto entry =
          std::find_if(names.begin(), names.end(), [&](const Entry& e) { return e.name == name; });
      if (entry == names.end()) return;
      size -= entry->size;
      --count;
      names.erase(entry);
      if (names.empty()) pages.erase(it);
    } else {
      const auto it = others.find(name);
      if (it == others.end()) return;
      size -= it->second;
      --count;
      others.erase(it);
    }
  }
};

struct alignas(64) Shard {  // a cache line of its own: no false sharing between shards
  mutable SharedMutex mu;
  Contents contents ZELT_GUARDED_BY(mu);
  // Whether `contents` follows the directory at all; false while stopped
  // and while the directory is missing or being taken up again.
  bool known ZELT_GUARDED_BY(mu) = false;
  // Names of pages this process stored, with their URLs (see the design
  // note); kept whether or not `known`.
  ByName<UrlRecord> urls ZELT_GUARDED_BY(mu);

  FileIndex::Match Serves(std::string_view name, std::string_view url) const
      ZELT_REQUIRES_SHARED(mu) {
    const auto it = urls.find(name);
    if (it == urls.end()) return FileIndex::Match::kUnknownUrl;
    return it->second.url == url ? FileIndex::Match::kSameUrl : FileIndex::Match::kNo;
  }

  // Drops the URL of `name`, seen gone, unless a writer holds it.
  void ForgetUrlOfGone(std::string_view name) ZELT_REQUIRES(mu) {
    const auto it = urls.find(name);
    if (it != urls.end() && it->second.claims == 0) urls.erase(it);
  }
};

bool SameDirectory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void CloseIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

struct FileIndex::State {
  std::array<Shard, kShards> shards;

  // The directory followed. Written by Start holding notices_mu and every
  // shard's writer lock, read holding notices_mu or any one shard lock.
  std::string directory;

  std::thread reader;

  // Held by whoever reads the inotify descriptor, from the read until what
  // it read is applied, and over every change of the watch: the reader
  // thread, and a caller catching up (see the design note above).
  Mutex notices_mu;
  // The inotify descriptor: opened by the first Attach, closed only by the
  // destructor, so that NoticesPending may ask it without a lock.
  std::atomic<int> notify_fd{-1};
  int watch ZELT_GUARDED_BY(notices_mu) = -1;
  struct stat watched ZELT_GUARDED_BY(notices_mu) {};  // identity of the watched directory
  std::chrono::steady_clock::time_point last_check ZELT_GUARDED_BY(notices_mu);
  // Set by whoever holds notices_mu from just before each read of the
  // descriptor until the batch read is applied.
  std::atomic<bool> applying{false};
  // Drains begun and ended: odd while one is under way (DrainNotices).
  // A caller waiting to catch up needs no drain of its own once one that
  // began after its call has ended.
  std::atomic<uint64_t> drains{0};
  // One batch of notices; on the heap with the state, as callers catching
  // up run on client threads with small stacks.
  alignas(struct inotify_event) char buffer[64 * 1024] ZELT_GUARDED_BY(notices_mu);

  int wake_fd = -1;  // eventfd: Stop and the test hooks wake the reader thread
  std::atomic<bool> stopping{false};
  std::atomic<bool> drop_for_test{false};
  std::atomic<bool> overflow_for_test{false};
  // Listings begun so far (see UrlRecord::listing).
  std::atomic<uint64_t> listings{0};

  // Test barrier: the highest marker file the reader thread has applied
  // everything up to.
  Mutex marker_mu;
  CondVar marker_seen_cv;
  uint64_t marker_seen ZELT_GUARDED_BY(marker_mu) = 0;
  std::atomic<uint64_t> next_marker{0};

  // Replaces every shard's contents and says whether they follow the
  // directory; all shard locks, in ascending order. `listing`: the number
  // of the listing the contents come from, whose absent names lose their
  // URLs; 0 for none (forgetting).
  void ReplaceAll(std::array<Contents, kShards>* fresh, bool known, uint64_t listing = 0)
      ZELT_NO_THREAD_SAFETY_ANALYSIS {  // the analysis cannot follow locks taken in a loop
    for (Shard& shard : shards) shard.mu.Lock();
    for (size_t i = 0; i < kShards; ++i) {
      std::swap(shards[i].contents, (*fresh)[i]);
      shards[i].known = known;
      if (listing != 0) ForgetUrlsNotListed(&shards[i], listing);
    }
    for (Shard& shard : shards) shard.mu.Unlock();
  }

  // Drops the URLs of names that listing number `listing` did not find,
  // except those written since it began and those claimed.
  static void ForgetUrlsNotListed(Shard* shard, uint64_t listing) ZELT_REQUIRES(shard->mu) {
    for (auto it = shard->urls.begin(); it != shard->urls.end();) {
      const std::string& name = it->first;
      const UrlRecord& record = it->second;
      bool keep = record.claims > 0 || record.listing >= listing;
      if (!keep) {
        const auto page = shard->contents.pages.find(*KeyOfName(name));
        keep = page != shard->contents.pages.end() &&
               std::any_of(page->second.begin(), page->second.end(),
                           [&](const Entry& entry) { return entry.name == name; });
      }
      it = keep ? std::next(it) : shard->urls.erase(it);
    }
  }

  // Forgets every URL (another directory is followed from now on).
  void ForgetUrls() ZELT_NO_THREAD_SAFETY_ANALYSIS {  // as ReplaceAll
    for (Shard& shard : shards) shard.mu.Lock();
    for (Shard& shard : shards) shard.urls.clear();
    for (Shard& shard : shards) shard.mu.Unlock();
  }

  void SetDirectory(const std::string& path) ZELT_REQUIRES(notices_mu)
      ZELT_NO_THREAD_SAFETY_ANALYSIS {  // as ReplaceAll: every shard's lock, taken in a loop
    for (Shard& shard : shards) shard.mu.Lock();
    directory = path;
    for (Shard& shard : shards) shard.mu.Unlock();
  }

  void Forget() {
    std::array<Contents, kShards> empty;
    ReplaceAll(&empty, false);
    // `empty` now holds the old entries and frees them here, outside the locks.
  }

  // Brings the entry `name` in line with the directory: with
  // `written_size`, a regular file of that size this process has just
  // written; without, whatever lstat() finds there now.
  void Refresh(std::string_view name, std::optional<uint32_t> written_size = std::nullopt,
               bool created = false) {
    if (name.empty() || name[0] == '.') return;  // never a page, never counted
    const std::optional<int32_t> key = KeyOfName(name);
    Shard& shard = shards[ShardOf(key, name)];
    WriterMutexLock lock(&shard.mu);
    if (written_size) EndClaim(&shard, name, true, created);
    if (!shard.known) return;  // the next listing takes the name up
    if (written_size) {
      shard.contents.Put(name, key, *written_size);
      return;
    }
    std::string path = directory;
    path += '/';
    path += name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
      shard.contents.Put(name, key, SizeOf(status));
    } else {
      shard.contents.Drop(name, key);
      shard.ForgetUrlOfGone(name);
    }
  }

  // Ends one claim on `name`: the page was put in place (`stored`) or not,
  // and `created` the name or not.
  void EndClaim(Shard* shard, std::string_view name, bool stored, bool created = false)
      ZELT_REQUIRES(shard->mu) {
    const auto it = shard->urls.find(name);
    if (it == shard->urls.end()) return;  // no claim: a name this process did not write
    UrlRecord& record = it->second;
    if (record.claims > 0) --record.claims;
    if (!created && record.own_creations > 0) --record.own_creations;
    if (stored) {
      record.stored = true;
      record.listing = listings.load();
    } else if (record.claims == 0 && !record.stored) {
      shard->urls.erase(it);  // claimed for nothing
    }
  }

  // Takes in the notice that `name` was created, the only one of its batch
  // for the name, without a look at the file, when the creation was one of
  // ours and the entry our write put there is in place: true. Anything done
  // to the name after that write has a notice of its own that comes after
  // this one, and is looked at; a creation by anybody else needs the name
  // gone first, and the notice of that makes the look happen (in this
  // batch), or has already dropped the entry (in an earlier one).
  bool NoticedOnlyCreated(std::string_view name) {
    const std::optional<int32_t> key = KeyOfName(name);
    if (!key) return false;
    Shard& shard = shards[ShardOf(key, name)];
    WriterMutexLock lock(&shard.mu);
    const auto it = shard.urls.find(name);
    if (it == shard.urls.end() || it->second.own_creations == 0) return false;
    --it->second.own_creations;
    return shard.known && shard.contents.Has(name, key);
  }

  // Fills the index from a listing of the watched directory. False when
  // the directory cannot be listed or is no longer the one watched.
  bool Rescan() ZELT_REQUIRES(notices_mu) {
    // Numbered before the directory is read: a URL written after this
    // point may belong to a name the listing misses.
    const uint64_t number = listings.fetch_add(1) + 1;
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return false;
    struct stat status {};
    if (::fstat(::dirfd(listing), &status) != 0 || !SameDirectory(status, watched)) {
      ::closedir(listing);
      return false;
    }
    std::array<Contents, kShards> fresh;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name[0] == '.') continue;
      if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // deleted while we listed
      }
      const std::optional<int32_t> key = KeyOfName(name);
      fresh[ShardOf(key, name)].Put(name, key, SizeOf(status));
    }
    ::closedir(listing);
    ReplaceAll(&fresh, true, number);
    return true;
  }

  // Watches the directory and lists it. False (and nothing watched) when
  // inotify, the directory or the watch is not to be had now.
  bool Attach() ZELT_REQUIRES(notices_mu) {
    last_check = std::chrono::steady_clock::now();
    int fd = notify_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
      fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd < 0) return false;  // out of inotify instances: try again later
      notify_fd.store(fd, std::memory_order_release);
    }
    DiscardQueued(fd);
    struct stat before {};
    struct stat after {};
    if (::stat(directory.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return false;
    watch = ::inotify_add_watch(fd, directory.c_str(), kWatchedEvents);
    if (watch < 0) return false;
    // The watch is on whatever the path named when it was added; make sure
    // that is the directory whose identity we keep.
    if (::stat(directory.c_str(), &after) != 0 || !SameDirectory(before, after)) {
      Detach();
      return false;
    }
    watched = after;
    if (!Rescan()) {
      Detach();
      return false;
    }
    return true;
  }

  // Notices of watches given up are of no use to a new watch; an overflow
  // among them would only cost a needless listing.
  void DiscardQueued(int fd) ZELT_REQUIRES(notices_mu) {
    while (::read(fd, buffer, sizeof buffer) > 0 || errno == EINTR) {
    }
  }

  void Detach() ZELT_REQUIRES(notices_mu) {
    if (watch >= 0) ::inotify_rm_watch(notify_fd.load(std::memory_order_relaxed), watch);
    // (fails harmlessly when the watch is already gone)
    watch = -1;
    last_check = {};  // look for a directory again at once
    Forget();
  }

  // Whether the path still names the directory that is watched.
  bool StillThere() ZELT_REQUIRES(notices_mu) {
    last_check = std::chrono::steady_clock::now();
    struct stat now {};
    return ::stat(directory.c_str(), &now) == 0 && SameDirectory(now, watched);
  }

  void PublishMarker(uint64_t marker) {
    if (marker == 0) return;
    MutexLock lock(&marker_mu);
    marker_seen = std::max(marker_seen, marker);
    marker_seen_cv.SignalAll();
  }

  // Applies one batch of notices as read from the inotify descriptor. Each
  // named notice stands for "look at this name again"; names are looked at
  // after the whole batch, so one look covers all of a name's notices in
  // it. May give up the watch (the directory went away, or cannot be listed
  // again).
  void ApplyBatch(const char* batch, size_t length) ZELT_REQUIRES(notices_mu) {
    struct Noticed {
      std::string_view name;
      uint32_t events;  // every notice of the batch for the name, together
    };
    std::vector<Noticed> names;
    uint64_t marker = 0;
    bool rescan = false, gone = false;
    for (size_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(batch + at);
      at += sizeof(struct inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) rescan = true;  // notices were lost
      if (event->wd != watch) continue;                // a watch given up earlier
      if (event->mask & kDirectoryGone) gone = true;
      if (event->len == 0) continue;
      const std::string_view name(event->name);  // NUL-padded by the kernel
      if (name.starts_with(kMarkerPrefix)) {
        uint64_t number = 0;
        std::from_chars(name.data() + kMarkerPrefix.size(), name.data() + name.size(), number);
        marker = std::max(marker, number);
        continue;
      }
      if (name[0] == '.' || drop_for_test.load(std::memory_order_relaxed)) continue;
      if (!names.empty() && names.back().name == name) {
        names.back().events |= event->mask;
      } else {
        names.push_back({name, event->mask});
      }
    }
    if (names.size() > 1) {  // one look per name, with all the batch says of it
      std::sort(names.begin(), names.end(),
                [](const Noticed& a, const Noticed& b) { return a.name < b.name; });
      size_t kept = 0;
      for (const Noticed& noticed : names) {
        if (kept > 0 && names[kept - 1].name == noticed.name) {
          names[kept - 1].events |= noticed.events;
        } else {
          names[kept++] = noticed;
        }
      }
      names.resize(kept);
    }
    for (const Noticed& noticed : names) {
      if (noticed.events == IN_CREATE && NoticedOnlyCreated(noticed.name)) continue;
      Refresh(noticed.name);
    }
    if (gone || (rescan && !Rescan())) Detach();
    PublishMarker(marker);
  }

  // Reads and applies every notice queued, as long as the watch lasts.
  void DrainNotices() ZELT_REQUIRES(notices_mu) {
    drains.fetch_add(1, std::memory_order_seq_cst);
    DrainQueue();
    drains.fetch_add(1, std::memory_order_release);
  }

  void DrainQueue() ZELT_REQUIRES(notices_mu) {
    const int fd = notify_fd.load(std::memory_order_relaxed);
    while (watch >= 0) {
      // Before the read takes notices out of the kernel's queue, where a
      // caller catching up would have seen them (NoticesPending).
      applying.store(true, std::memory_order_seq_cst);
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      const int error = errno;
      if (n > 0) ApplyBatch(buffer, static_cast<size_t>(n));
      applying.store(false, std::memory_order_release);
      if (n < 0 && error == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: all read
      // A batch that left room for the longest notice took every notice
      // there was: no second read just to hear EAGAIN.
      if (static_cast<size_t>(n) <= sizeof buffer - kLongestNotice) return;
    }
  }

  // Whether a caller has to catch up before it may answer: notices queued
  // in the kernel, a batch somebody has read and is applying, or an
  // overflow a test asked for. The order matters. If a notice that was
  // queued before this call is no longer in the queue when FIONREAD looks,
  // a read took it out, and whoever read it set `applying` before reading
  // and clears it only once the batch is applied; FIONREAD and that read
  // meet under the kernel's lock on the queue, so the load after FIONREAD
  // sees `applying` set, or cleared with the batch in (the release store
  // and this acquire load carry the entries with them). Loading `applying`
  // first would leave a gap: a read right after the load, then an empty
  // queue.
  bool NoticesPending() const {
    const int fd = notify_fd.load(std::memory_order_acquire);
    if (fd < 0) return false;  // never attached: nothing is known to be behind
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return true;  // cannot tell: catch up to be sure
    // The test's overflow before `applying`, for the same reason: it is
    // taken only once `applying` is set (ApplyOverflowForTest).
    return queued > 0 || overflow_for_test.load(std::memory_order_seq_cst) ||
           applying.load(std::memory_order_seq_cst);
  }

  // Applies, on the caller's thread, every notice the kernel had queued
  // when the call began, and waits for a batch the reader thread is in the
  // middle of applying. Costs one ioctl when nothing is pending.
  void CatchUp() ZELT_EXCLUDES(notices_mu) {
    // A drain that begins after this load reads every notice queued before
    // the call: one under way now may have read before the call began.
    const uint64_t seen = drains.load(std::memory_order_seq_cst);
    const uint64_t enough = seen + 2 + (seen % 2);
    if (!NoticesPending()) return;
    MutexLock lock(&notices_mu);
    if (watch < 0) return;  // stopped or detached meanwhile: nothing is known any more
    ApplyOverflowForTest();
    // Under a stream of misses many callers wait here at once; the drain
    // the first of them runs serves all that came before it began, and
    // they leave without a read of their own.
    if (drains.load(std::memory_order_acquire) >= enough) return;
    DrainNotices();
  }

  // Applies the lost notices a test asked for (SimulateOverflowForTest) as
  // DrainNotices applies those the kernel reports: what it queues then, with
  // `applying` set throughout, so that callers catching up wait for the
  // listing that follows.
  void ApplyOverflowForTest() ZELT_REQUIRES(notices_mu) {
    if (watch < 0 || !overflow_for_test.load(std::memory_order_relaxed)) return;
    applying.store(true, std::memory_order_seq_cst);
    if (overflow_for_test.exchange(false, std::memory_order_seq_cst)) {
      struct inotify_event overflow {};
      overflow.wd = -1;
      overflow.mask = IN_Q_OVERFLOW;
      ApplyBatch(reinterpret_cast<const char*>(&overflow), sizeof overflow);
    }
    applying.store(false, std::memory_order_release);
  }

  void Run() ZELT_EXCLUDES(notices_mu) {
    bool watching;
    {
      MutexLock lock(&notices_mu);
      watching = watch >= 0;
    }
    while (!stopping.load(std::memory_order_acquire)) {
      pollfd waits[2] = {{wake_fd, POLLIN, 0},
                         {notify_fd.load(std::memory_order_relaxed), POLLIN, 0}};
      const nfds_t count = watching ? 2 : 1;
      if (::poll(waits, count, static_cast<int>(kCheckInterval.count())) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(kCheckInterval);  // cannot wait properly: do not spin
      }
      if (stopping.load(std::memory_order_acquire)) break;
      if (waits[1].revents & POLLIN) std::this_thread::sleep_for(kBatchDelay);
      if (waits[0].revents & POLLIN) {
        uint64_t ignored;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd, &ignored, sizeof ignored);
      }
      MutexLock lock(&notices_mu);
      const bool due = std::chrono::steady_clock::now() - last_check >= kCheckInterval;
      ApplyOverflowForTest();
      DrainNotices();
      if (watch >= 0 && due && !StillThere()) Detach();
      // Right after losing the directory, and then a few times a second.
      if (watch < 0 && (due || last_check == std::chrono::steady_clock::time_point())) Attach();
      watching = watch >= 0;
    }
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // FindName without catching up: what the index holds now.
  Answer Find(int32_t key, std::string_view url, std::string* name) const;
};

FileIndex::FileIndex() : state_(std::make_unique<State>()) {}

FileIndex::~FileIndex() {
  Stop();
  // Nobody may call in any more: the one thing Stop leaves open can go.
  const int fd = state_->notify_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void FileIndex::Start(const std::string& directory) {
  Stop();
  State& s = *state_;
  {
    MutexLock lock(&s.notices_mu);
    // The URLs kept are those of the names of the directory followed
    // before, which a stop and a start again of the same one must not lose.
    if (directory != s.directory) s.ForgetUrls();
    s.SetDirectory(directory);
  }
  s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wake_fd < 0) return;  // no way to stop a reader thread: stay unknowing
  s.stopping.store(false);
  {
    MutexLock lock(&s.notices_mu);
    s.Attach();
  }
  try {
    s.reader = std::thread([&s] { s.Run(); });
  } catch (const std::system_error&) {
    // No thread, no notices: an index that cannot follow the directory must
    // not answer for it.
    MutexLock lock(&s.notices_mu);
    s.Detach();
    CloseIfOpen(&s.wake_fd);
  }
}

void FileIndex::Stop() {
  State& s = *state_;
  if (s.reader.joinable()) {
    s.stopping.store(true, std::memory_order_release);
    s.Wake();
    s.reader.join();
  }
  {
    // Waits for a caller that is catching up; one that comes after finds
    // no watch and leaves the index alone.
    MutexLock lock(&s.notices_mu);
    s.Detach();
  }
  // The inotify descriptor stays open: callers may be asking it whether
  // notices are pending (NoticesPending) at any time.
  CloseIfOpen(&s.wake_fd);
}

FileIndex::Answer FileIndex::State::Find(int32_t key, std::string_view url,
                                         std::string* name) const {
  const Shard& shard = shards[ShardOf(key, {})];
  ReaderMutexLock lock(&shard.mu);
  if (!shard.known) return Answer::kUnknown;
  const auto it = shard.contents.pages.find(key);
  if (it == shard.contents.pages.end()) return Answer::kMiss;
  // Usually one name, whose URL is the one asked for.
  const Entry* unknown_url = nullptr;
  for (const Entry& entry : it->second) {
    const Match match = shard.Serves(entry.name, url);
    if (match == Match::kSameUrl) {
      *name = entry.name;
      return Answer::kHit;
    }
    if (match == Match::kUnknownUrl && unknown_url == nullptr) unknown_url = &entry;
  }
  if (unknown_url == nullptr) return Answer::kMiss;  // only other URLs' pages
  *name = unknown_url->name;
  return Answer::kHit;
}

FileIndex::Answer FileIndex::FindName(int32_t key, std::string_view url, std::string* name) const {
  const Answer answer = state_->Find(key, url, name);
  if (answer != Answer::kMiss) return answer;
  // The name may have been placed a moment ago, its notice still queued or
  // being applied. Looked up again even when nothing is pending: somebody
  // else may have applied it since the first look.
  state_->CatchUp();
  return state_->Find(key, url, name);
}

FileIndex::Match FileIndex::Serves(std::string_view name, std::string_view url) const {
  const std::optional<int32_t> key = KeyOfName(name);
  if (!key) return Match::kUnknownUrl;  // no page of ours is named so
  const Shard& shard = state_->shards[ShardOf(key, name)];
  ReaderMutexLock lock(&shard.mu);
  return shard.Serves(name, url);
}

bool FileIndex::Claim(std::string_view name, std::string_view url) {
  const std::optional<int32_t> key = KeyOfName(name);
  if (!key) return false;  // not a name a lookup would find
  Shard& shard = state_->shards[ShardOf(key, name)];
  WriterMutexLock lock(&shard.mu);
  // Nearly always a new name: one lookup that makes its entry.
  const auto [it, added] = shard.urls.try_emplace(std::string(name));
  UrlRecord& record = it->second;
  if (added) {
    record.url = url;
  } else if (record.url != url) {
    return false;
  }
  ++record.claims;
  ++record.own_creations;  // until Written or Abandon says the write created no name
  return true;
}

void FileIndex::Abandon(std::string_view name) {
  const std::optional<int32_t> key = KeyOfName(name);
  if (!key) return;
  Shard& shard = state_->shards[ShardOf(key, name)];
  WriterMutexLock lock(&shard.mu);
  state_->EndClaim(&shard, name, false);
}

bool FileIndex::Totals(int32_t* count, int32_t* size) const {
  state_->CatchUp();
  int32_t total_count = 0;
  uint32_t total_size = 0;
  for (const Shard& shard : state_->shards) {
    ReaderMutexLock lock(&shard.mu);
    if (!shard.known) return false;
    total_count += shard.contents.count;
    total_size += shard.contents.size;
  }
  *count = total_count;
  *size = static_cast<int32_t>(total_size);
  return true;
}

void FileIndex::Refresh(std::string_view name) { state_->Refresh(name); }

void FileIndex::Written(std::string_view name, uint32_t size, bool created) {
  state_->Refresh(name, size, created);
}

bool FileIndex::WaitForNoticesForTest(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (!s.reader.joinable()) return false;
  const uint64_t marker = s.next_marker.fetch_add(1) + 1;
  const std::string path = s.directory + '/' + std::string(kMarkerPrefix) + std::to_string(marker);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool seen;
  {
    MutexLock lock(&s.marker_mu);
    while (s.marker_seen < marker && s.marker_seen_cv.WaitUntil(&s.marker_mu, deadline)) {
    }
    seen = s.marker_seen >= marker;
  }
  ::unlink(path.c_str());
  return seen;
}

void FileIndex::DropNoticesForTest(bool drop) { state_->drop_for_test.store(drop); }

void FileIndex::SimulateOverflowForTest() {
  state_->overflow_for_test.store(true);
  state_->Wake();
}

}  // namespace zelt
