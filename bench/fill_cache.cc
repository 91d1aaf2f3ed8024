// fill_cache: puts N pages into a running proxy's cache directory by hand,
// named the way the file cache names its files ("<signed key>.<time code>"),
// so that the benchmark can measure hits and misses with a full directory
// without first sending N misses through the proxy.
//
// Every file is a hard link to one source page (a page the proxy stored
// itself), unless --copy is given: the directory then lists N names exactly
// as if N pages had been stored, without N × the page's size on disk. Keys
// come from a fixed-seed generator and are distinct; a benchmark URL that
// happens to share a key gets a correct page either way. A file system caps
// the links of one file (65000 on ext4): past that, the next page is a copy
// and the links that follow point to it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fill_cache DIR SOURCE_PAGE COUNT [--copy] [--code XYZ] [--seed N]\n"
               "Creates COUNT files DIR/<signed 32-bit key>.<code> (code 000 by default)\n"
               "with the content of SOURCE_PAGE, as hard links unless --copy.\n");
  return 2;
}

bool CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buffer[65536];
  bool good = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || ::write(out, buffer, static_cast<size_t>(n)) != n) {
      good = false;
      break;
    }
  }
  ::close(in);
  return ::close(out) == 0 && good;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string dir = argv[1];
  const std::string source = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  bool copy = false;
  std::string code = "000";
  uint32_t seed = 20240601;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--copy") {
      copy = true;
    } else if (arg == "--code" && i + 1 < argc) {
      code = argv[++i];
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return Usage();
    }
  }
  if (count <= 0 || code.size() != 3) return Usage();
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    std::fprintf(stderr, "fill_cache: cannot read %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  std::mt19937 generator(seed);
  std::unordered_set<int32_t> used;
  std::string link_source = source;
  long created = 0;
  long failed = 0;
  while (created < count) {
    const int32_t key = static_cast<int32_t>(generator());
    if (!used.insert(key).second) continue;
    const std::string path = dir + "/" + std::to_string(key) + "." + code;
    bool ok = copy ? CopyFile(source, path) : ::link(link_source.c_str(), path.c_str()) == 0;
    if (!ok && errno == EMLINK) {
      ok = CopyFile(source, path);
      if (ok) link_source = path;
    }
    if (ok) {
      ++created;
    } else if (errno == EEXIST) {
      continue;  // the proxy stored that key itself: leave its page alone
    } else if (++failed > 100) {
      std::fprintf(stderr, "fill_cache: %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("created=%ld seconds=%.3f\n", created, seconds);
  return 0;
}
