#include "cache/file_store.h"

// Design: the files are the store. A page is a file named "<key>.<code>"
// whose content is the page. The key is a 32-bit CRC that anybody can
// match with a URL of his own, so the URL each page was stored for is kept
// beside its name in the index, and a lookup takes only a file kept for its
// own URL or one whose URL this process never knew (placed by hand, left by
// an earlier run: served as always). Two URLs of one key each get their own
// file; the second of them in one minute gets "<key>.<n>.<code>", which a
// lookup still finds as "<key>.*" and whose last part is still the time
// code that expiry reads. A write fills a file of the cache directory
// that has no name yet (O_TMPFILE) and then gives it its name with linkat();
// where the name is taken (the same key in the same minute), or the file
// system has no unnamed files, the page goes to a fresh temporary name and
// is renamed over "<key>.<code>". Either step puts a whole file in place at
// once, so a reader that opened the old file goes on reading the old page,
// and one that opens after it reads the whole new one; nobody ever opens a
// file still being filled, and a crash leaves no partial page under a
// page's name. Each write has its own temporary name (process id and a
// counter), so two threads storing one key in one minute do not mix their
// bytes: the later rename wins. Calls cut short by a signal are retried
// here.
//
// The one place where the store keeps state in memory is the index of the
// directory (CacheIndex(), a FileIndex): key -> names present, and the sizes
// behind CacheDirCount and CacheDirSize. Finding "<key>.*" by listing the
// directory costs time in proportion to the number of files (tens of
// milliseconds per GET at 100,000 pages, the size a busy network reaches
// within the expiry age), and every GET, hit or miss, does it. The index
// answers in a hash lookup and never decides anything the directory does
// not say: any file "<key>.<anything>" there is the page, whoever put it
// there; our writes and deletions refresh their entry at once, the kernel's
// notices bring in what others do within moments, and while the index does
// not know the directory (not started, the directory gone or being taken up
// again) every function here lists the directory as it would without one.
// Expiry and clearing list the directory themselves: they are rare, and the
// directory, not the index, is the truth they act on.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "cache/file_index.h"
#include "cache/time_code.h"
#include "core/date_time.h"
#include "core/server_state.h"

namespace zelt {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

struct DirCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Never destroyed: client threads may still look pages up while the
// process ends.
FileIndex& CacheIndex() {
  static FileIndex* const index = new FileIndex;
  return *index;
}

DirHandle OpenCacheDir() { return DirHandle(::opendir(ServerState.SaveDir.c_str())); }

std::string PathOf(std::string_view name) {
  std::string path = ServerState.SaveDir;
  path += '/';
  path += name;
  return path;
}

// Closes a descriptor on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and says whether the close succeeded (a late write error
  // can surface only here).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Finds an entry of the cache directory named "<key>.<anything>" that may
// be served for `url`: the first kept for `url`, else the first whose URL
// is unknown. For lookups while the index does not follow the directory.
// The URLs of our pages are kept by the index whether it follows the
// directory or not (and also when it never started), and every write claims
// its name there first; so this answers as the index would, never handing
// one URL's page to another, and a file whose URL is unknown is served just
// as FindName serves it.
bool FindPageFile(int32_t page_crc, std::string_view url, std::string* name) {
  const std::string prefix = std::to_string(page_crc) + '.';
  DirHandle directory = OpenCacheDir();
  if (!directory) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (!std::string_view(entry->d_name).starts_with(prefix)) continue;
    const FileIndex::Match match = CacheIndex().Serves(entry->d_name, url);
    if (match == FileIndex::Match::kSameUrl) {
      *name = entry->d_name;
      return true;
    }
    if (match == FileIndex::Match::kUnknownUrl && !found) {
      *name = entry->d_name;
      found = true;
    }
  }
  return found;
}

// Reads the whole file, in one read() when it is as long as fstat() says;
// false on any failure, `*page` then untouched. Only a regular file is a
// page: a FIFO or a device under a page's name would block the client
// thread or never end (O_NONBLOCK keeps the open itself from blocking).
bool ReadPageFile(const std::string& path, std::string* page) {
  FileDescriptor file(OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (file.get() < 0) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const size_t expected = static_cast<size_t>(status.st_size);
  // One byte more than expected: a read that comes back short of the
  // buffer, with at least the expected bytes in, has met the end of the
  // file, and no second read is needed to see a 0.
  std::string content(expected + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) content.resize(content.size() * 2);  // grew meanwhile
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // half a page is worse than none: the caller fetches it anew
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    if (filled >= expected && filled < content.size()) break;
  }
  content.resize(filled);
  page->swap(content);
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// ".<page name>.<pid>-<n>.tmp": unique to this write, and skipped by
// everything that reads the directory because of the leading ".".
std::string TemporaryName(const std::string& page_name) {
  static std::atomic<uint64_t> counter{0};
  return '.' + page_name + '.' + std::to_string(::getpid()) + '-' +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) +
         std::string(kTemporarySuffix);
}

bool IsTemporaryName(std::string_view name) {
  // Only names that our writes make: "." and a page's name, then
  // ".<pid>-<n>.tmp".
  if (name.size() <= 1 + kTemporarySuffix.size() || name[0] != '.' ||
      !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kTemporarySuffix.size());
  const size_t last_dot = rest.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const std::string_view serial = rest.substr(last_dot + 1);
  const size_t dash = serial.find('-');
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(serial.substr(0, dash)) &&
         digits(serial.substr(dash + 1)) && IsPageName(rest.substr(0, last_dot));
}

}  // namespace

bool FileStoreRead(int32_t page_crc, std::string_view url, std::string* page) {
  if (ServerState.Caching == 0) return false;
  std::string name;
  switch (CacheIndex().FindName(page_crc, url, &name)) {
    case FileIndex::Answer::kMiss:
      return false;
    case FileIndex::Answer::kHit:
      if (ReadPageFile(PathOf(name), page)) return true;
      // Deleted or replaced a moment ago, before the index heard of it. Once
      // the name is brought in line, the index answers from the directory
      // as it is now: another name of the key, or a miss.
      CacheIndex().Refresh(name);
      if (CacheIndex().FindName(page_crc, url, &name) != FileIndex::Answer::kHit) return false;
      break;
    case FileIndex::Answer::kUnknown:
      if (!FindPageFile(page_crc, url, &name)) return false;
      break;
  }
  return ReadPageFile(PathOf(name), page);
}

namespace {

// Whether linkat() may name an open file by its descriptor alone. Newer
// kernels allow it to anybody for a file the caller opened; older ones want
// a privilege, and then the file is named through /proc.
std::atomic<bool> link_by_descriptor{true};

// Gives the unnamed file `file` the path `target`: 0, or the errno.
int LinkUnnamed(int file, const char* target) {
  if (link_by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(file, "", AT_FDCWD, target, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT) return errno;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, target, AT_SYMLINK_FOLLOW) != 0) return errno;
  // Refused by descriptor where the path worked: the path from now on.
  link_by_descriptor.store(false, std::memory_order_relaxed);
  return 0;
}

// Writes the page as an unnamed file of the cache directory and gives it
// its name in one step: a new page costs one directory entry and one
// notice, instead of a temporary name created, renamed and dropped. True
// when done; false when the file system has no unnamed files (the caller
// then writes under a temporary name). A page that fails is not stored
// either way. `*created`: the link made the name, where there was none.
bool WriteUnnamedAndLink(const std::string& name, const std::string& page, bool* stored,
                         bool* created) {
  *stored = false;
  *created = false;
  FileDescriptor file(OpenRetrying(ServerState.SaveDir.c_str(), O_TMPFILE | O_WRONLY, 0644));
  if (file.get() < 0) return errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL;
  if (!WriteAll(file.get(), page)) return true;
  const std::string target = PathOf(name);
  const int failure = LinkUnnamed(file.get(), target.c_str());
  if (failure == 0) {
    *stored = true;
    *created = true;
    return true;
  }
  if (failure != EEXIST) return failure != ENOENT;  // no /proc: try the other way
  // The same page in the same minute (or a file of ours unknown to the
  // index): the new page replaces the old one through a temporary name, so
  // no reader sees the name missing.
  const std::string temporary = PathOf(TemporaryName(name));
  if (LinkUnnamed(file.get(), temporary.c_str()) != 0) return true;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  *stored = true;
  return true;
}

}  // namespace

namespace {

// Stores under way, and whether new ones may start: CloseFileStore waits
// for the first to reach 0 once the second is set. Both sequentially
// consistent: a store counts itself in before it looks at the flag, the
// stop sets the flag before it looks at the count, so no store is missed.
std::atomic<int> stores_under_way{0};
std::atomic<bool> store_closed{false};

void WritePage(int32_t page_crc, std::string_view url, const std::string& page);

}  // namespace

void FileStoreWrite(int32_t page_crc, std::string_view url, const std::string& page) {
  if (ServerState.Caching == 0) return;
  stores_under_way.fetch_add(1);
  if (!store_closed.load()) WritePage(page_crc, url, page);
  stores_under_way.fetch_sub(1);
}

void CloseFileStore() {
  store_closed.store(true);
  for (int waited_ms = 0; stores_under_way.load() > 0 && waited_ms < 5000; waited_ms += 5) {
    ::usleep(5000);
  }
}

void OpenFileStore() { store_closed.store(false); }

bool IsPageName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view key = name.substr(0, dot);
  if (key.starts_with('-')) key.remove_prefix(1);
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Names one minute's pages of one key may take: as many URLs of the key
// as that can be stored in a minute; more are not stored (a flood of
// made-up URLs of one key costs the others of that key their caching for
// the minute, never their pages).
constexpr int kNamesPerMinute = 8;

// Puts `page` in place under `name`, replacing a file of that name. True
// when stored; `*created` as WriteUnnamedAndLink says it.
bool PutPage(const std::string& name, const std::string& page, bool* created) {
  bool stored = false;
  if (WriteUnnamedAndLink(name, page, &stored, created)) return stored;
  const std::string temporary = PathOf(TemporaryName(name));
  FileDescriptor file(OpenRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (file.get() < 0) return false;  // no directory or no room: the page is simply not stored
  const bool written = WriteAll(file.get(), page);
  if (!file.Close() || !written || ::rename(temporary.c_str(), PathOf(name).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void WritePage(int32_t page_crc, std::string_view url, const std::string& page) {
  const std::string key = std::to_string(page_crc) + '.';
  const std::string code = EncodeTimeCode(Now() - ServerState.StartTime);
  for (int n = 0; n < kNamesPerMinute; ++n) {
    const std::string name = n == 0 ? key + code : key + std::to_string(n) + '.' + code;
    // Claimed before the file exists, so that no lookup finds the page
    // under a name whose URL is not yet known, and no writer of another URL
    // replaces it meanwhile.
    if (!CacheIndex().Claim(name, url)) continue;  // another URL's page of this key and minute
    bool created = false;
    if (PutPage(name, page, &created)) {
      // Our own file, whose size we know: seen by the next lookup, not
      // only once the notice comes, and no need to look at it again.
      CacheIndex().Written(name, static_cast<uint32_t>(page.size()), created);
    } else {
      CacheIndex().Abandon(name);
    }
    return;
  }
}

}  // namespace

int32_t CacheDirSize() {
  int32_t count, indexed;
  if (CacheIndex().Totals(&count, &indexed)) return indexed;
  DirHandle directory = OpenCacheDir();
  if (!directory) return 0;
  uint32_t total = 0;  // wraps like the signed sum it becomes
  while (const dirent* entry = ::readdir(directory.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat status {};
    if (::fstatat(::dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // deleted while we listed
    }
    if (S_ISREG(status.st_mode)) total += static_cast<uint32_t>(status.st_size);
  }
  return static_cast<int32_t>(total);
}

int32_t CacheDirCount() {
  int32_t indexed, size;
  if (CacheIndex().Totals(&indexed, &size)) return indexed;
  DirHandle directory = OpenCacheDir();
  if (!directory) return 0;
  int32_t count = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

void ForEachCacheEntry(const std::function<void(std::string_view name)>& visit) {
  DirHandle directory = OpenCacheDir();
  if (!directory) return;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (entry->d_name[0] != '.') visit(entry->d_name);
  }
}

bool RemoveCacheEntry(std::string_view name) {
  const bool gone = ::unlink(PathOf(name).c_str()) == 0 || errno == ENOENT;
  CacheIndex().Refresh(name);
  return gone;
}

void StartCacheIndex() { CacheIndex().Start(ServerState.SaveDir); }

void StopCacheIndex() { CacheIndex().Stop(); }

FileIndex& CacheIndexForTest() { return CacheIndex(); }

void RemoveStaleTemporaryFiles() {
  DirHandle directory = OpenCacheDir();
  if (!directory) return;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (IsTemporaryName(entry->d_name)) ::unlinkat(::dirfd(directory.get()), entry->d_name, 0);
  }
}

}  // namespace zelt
