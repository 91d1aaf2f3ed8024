#include "cache/file_store.h"

// Design: the store keeps no state in memory. A lookup lists the cache
// directory for "<key>." (FindPageFile) and reads the first match; a write
// goes to a fresh temporary name in the same directory and is renamed over
// "<key>.<code>". rename() replaces the target in one step, so a reader that
// opened the old file goes on reading the old page, and one that opens after
// the rename reads the whole new one; nobody ever opens a file still being
// filled. Each write has its own temporary name (process id and a counter),
// so two threads storing one key in one minute do not mix their bytes: the
// later rename wins. Calls cut short by a signal are retried here.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "cache/time_code.h"
#include "core/date_time.h"
#include "core/server_state.h"

namespace zelt {
namespace {

constexpr size_t kReadBlock = 4096;
constexpr std::string_view kTemporarySuffix = ".tmp";

struct DirCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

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

// Finds the first entry of the cache directory named "<key>.<anything>".
bool FindPageFile(int32_t page_crc, std::string* name) {
  const std::string prefix = std::to_string(page_crc) + '.';
  DirHandle directory = OpenCacheDir();
  if (!directory) return false;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (std::string_view(entry->d_name).starts_with(prefix)) {
      *name = entry->d_name;
      return true;
    }
  }
  return false;
}

// Reads the whole file; false on any failure, `*page` then untouched.
bool ReadPageFile(const std::string& path, std::string* page) {
  FileDescriptor file(OpenRetrying(path.c_str(), O_RDONLY));
  if (file.get() < 0) return false;
  std::string content;
  char block[kReadBlock];
  for (;;) {
    const ssize_t n = ::read(file.get(), block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // half a page is worse than none: the caller fetches it anew
    }
    content.append(block, static_cast<size_t>(n));
  }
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
  // Only names that our writes make: a leading "." followed by a digit or
  // "-" (the key), ending in ".tmp".
  return name.size() > 1 + kTemporarySuffix.size() && name[0] == '.' &&
         (name[1] == '-' || (name[1] >= '0' && name[1] <= '9')) && name.ends_with(kTemporarySuffix);
}

}  // namespace

bool FileStoreRead(int32_t page_crc, std::string* page) {
  if (ServerState.Caching == 0) return false;
  std::string name;
  if (!FindPageFile(page_crc, &name)) return false;
  return ReadPageFile(PathOf(name), page);
}

void FileStoreWrite(int32_t page_crc, const std::string& page) {
  if (ServerState.Caching == 0) return;
  const std::string name =
      std::to_string(page_crc) + '.' + EncodeTimeCode(Now() - ServerState.StartTime);
  const std::string temporary = PathOf(TemporaryName(name));
  FileDescriptor file(OpenRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (file.get() < 0) return;  // no directory or no room: the page is simply not stored
  const bool written = WriteAll(file.get(), page);
  if (!file.Close() || !written || ::rename(temporary.c_str(), PathOf(name).c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

int32_t CacheDirSize() {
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
  return ::unlink(PathOf(name).c_str()) == 0 || errno == ENOENT;
}

void RemoveStaleTemporaryFiles() {
  DirHandle directory = OpenCacheDir();
  if (!directory) return;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (IsTemporaryName(entry->d_name)) ::unlinkat(::dirfd(directory.get()), entry->d_name, 0);
  }
}

}  // namespace zelt
