// Micro-benchmarks of the file cache's lookup with a full cache directory:
// the in-memory index against listing the directory, at 100,000 and
// 200,000 files, the index's totals, and the hit path's read of a 10 KB
// page. A miss and the totals include asking the kernel whether notices
// of changes are waiting (none are, here).
//
// Run build/bench/file_index_bench (Google Benchmark flags apply, e.g.
// --benchmark_filter=Index). The directories are made under $TMPDIR (or
// /tmp) on first use and removed at exit; 300,000 small files take a few
// seconds to make. The "Listed" cases are the store without its index, as
// every lookup was before the index: they take tens of milliseconds each.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_index.h"
#include "cache/file_store.h"
#include "core/server_state.h"

namespace zelt {
namespace {

// The page URL of the pages here.
constexpr char kPageUrl[] = "127.0.0.1:8080/page";

constexpr int kPageBytes = 100;  // small: the lookup is measured, not the disk

// Keys spread over the whole signed range, as CRCs are.
int32_t KeyOf(int i) { return static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u); }

// A cache directory of `files` pages named like the store's own
// ("<key>.<code>"), made once per size and removed at exit.
class FilledDirectory {
 public:
  explicit FilledDirectory(int files) : files_(files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelt-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    const std::string page(kPageBytes, 'p');
    for (int i = 0; i < files; ++i) {
      const std::string name = path_ + "/" + std::to_string(KeyOf(i)) + ".0" +
                               static_cast<char>('0' + i % 10) + static_cast<char>('A' + i % 26);
      const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, page.data(), page.size()) != kPageBytes) ::abort();
      ::close(fd);
    }
  }
  ~FilledDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  int files() const { return files_; }

  static FilledDirectory& Of(int files) {
    static std::map<int, std::unique_ptr<FilledDirectory>> made;
    auto& slot = made[files];
    if (!slot) slot = std::make_unique<FilledDirectory>(files);
    return *slot;
  }

 private:
  int files_;
  std::string path_;
};

// Makes the directory SaveDir and starts or stops the store's index.
void UseDirectory(const std::string& path, bool indexed) {
  StopCacheIndex();
  ServerState.SaveDir = path;
  ServerState.Caching = 1;
  if (indexed) StartCacheIndex();
}

long RssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The index alone: one key's name, as every GET asks for it.
void BM_IndexFindName(benchmark::State& state) {
  const FilledDirectory& directory = FilledDirectory::Of(static_cast<int>(state.range(0)));
  const bool hit = state.range(1) != 0;
  static FileIndex index;  // one per process; restarted per case
  index.Start(directory.path());
  std::string name;
  int i = 0;
  for (auto _ : state) {
    const int32_t key = hit ? KeyOf(i % directory.files()) : KeyOf(directory.files() + i);
    ++i;
    benchmark::DoNotOptimize(index.FindName(key, kPageUrl, &name));
  }
  index.Stop();
  state.SetLabel(hit ? "hit" : "miss");
}
BENCHMARK(BM_IndexFindName)->ArgsProduct({{100000, 200000}, {1, 0}});

// The object count and byte size, as the statistics page asks for them:
// every shard's figures under its reader lock.
void BM_IndexTotals(benchmark::State& state) {
  const FilledDirectory& directory = FilledDirectory::Of(static_cast<int>(state.range(0)));
  static FileIndex index;
  index.Start(directory.path());
  int32_t count = 0, size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(index.Totals(&count, &size));
  if (count != directory.files()) state.SkipWithError("wrong count");
  index.Stop();
}
BENCHMARK(BM_IndexTotals)->Arg(100000)->Arg(200000);

// Lookups from several threads at once on a popular handful of keys (one
// shard's lock): they must not wait for one another.
void BM_IndexFindNameThreads(benchmark::State& state) {
  static FileIndex index;
  const FilledDirectory& directory = FilledDirectory::Of(200000);
  if (state.thread_index() == 0) index.Start(directory.path());
  std::string name;
  int i = state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(index.FindName(KeyOf(i++ % 4), kPageUrl, &name));
  if (state.thread_index() == 0) index.Stop();
}
BENCHMARK(BM_IndexFindNameThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The whole store lookup, read of the page included: "Listed" is the store
// without its index (a listing of the directory per lookup), "Indexed" with.
void BM_FileStoreRead(benchmark::State& state) {
  const FilledDirectory& directory = FilledDirectory::Of(static_cast<int>(state.range(0)));
  const bool indexed = state.range(1) != 0;
  const bool hit = state.range(2) != 0;
  UseDirectory(directory.path(), indexed);
  std::string page;
  int i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const int32_t key = hit ? KeyOf((i * 7919) % directory.files()) : KeyOf(directory.files() + i);
    ++i;
    found += FileStoreRead(key, kPageUrl, &page);
  }
  if (found != (hit ? state.iterations() : 0)) state.SkipWithError("wrong lookup result");
  StopCacheIndex();
  state.SetLabel(std::string(indexed ? "Indexed" : "Listed") + (hit ? " hit" : " miss"));
}
BENCHMARK(BM_FileStoreRead)
    ->ArgsProduct({{100000, 200000}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// A hit on a 10 KB page: open, fstat, one read.
void BM_FileStoreReadPage10K(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelt-bench-XXXXXX").string();
  const std::string path = ::mkdtemp(pattern.data());
  std::ofstream(path + "/77.000", std::ios::binary) << std::string(10240, 'x');
  UseDirectory(path, true);
  std::string page;
  for (auto _ : state) {
    if (!FileStoreRead(77, kPageUrl, &page)) state.SkipWithError("miss");
  }
  StopCacheIndex();
  std::filesystem::remove_all(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10240);
}
BENCHMARK(BM_FileStoreReadPage10K);

// A store: temporary file, rename, and the index's entry brought in line.
void BM_FileStoreWrite(benchmark::State& state) {
  const FilledDirectory& directory = FilledDirectory::Of(200000);
  const bool indexed = state.range(0) != 0;
  UseDirectory(directory.path(), indexed);
  const std::string page(10240, 'w');
  int i = 0;
  for (auto _ : state)
    FileStoreWrite(KeyOf(2000000000 + i++ % 1000), kPageUrl, page);  // no other case uses these
  StopCacheIndex();
  state.SetLabel(indexed ? "Indexed" : "Listed");
}
BENCHMARK(BM_FileStoreWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Filling the index from a listing: what start-up with a full directory,
// lost notices or a replaced directory cost. Also reports the index's
// memory as the growth of the resident set on the first fill.
void BM_IndexListing(benchmark::State& state) {
  const FilledDirectory& directory = FilledDirectory::Of(static_cast<int>(state.range(0)));
  FileIndex index;
  const long before = RssKib();
  index.Start(directory.path());
  state.counters["rss_growth_kib"] = static_cast<double>(RssKib() - before);
  index.Stop();
  for (auto _ : state) {
    index.Start(directory.path());
    state.PauseTiming();
    index.Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IndexListing)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelt

BENCHMARK_MAIN();
