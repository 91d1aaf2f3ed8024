// Micro-benchmarks of the per-request work that every GET goes through: the
// page key, the parse, the access decision, the client accounting and the
// file store's lookup. Run build/bench/micro_bench (Google Benchmark flags
// apply, e.g. --benchmark_filter=FileStore).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "access/access_rules.h"
#include "access/client_table.h"
#include "cache/file_store.h"
#include "cache/page_key.h"
#include "core/server_state.h"
#include "proxy/request_parser.h"

namespace zelt {
namespace {

// The page URL of the pages here.
constexpr char kPageUrl[] = "127.0.0.1:8080/page";

void EnsureCrcTable() {
  static const bool built = [] {
    BuildCrcTable(0xEDB88320);
    return true;
  }();
  (void)built;
}

// A browser's GET as it reaches the proxy.
const std::string kBrowserRequest =
    "GET http://www.example.com:8080/images/logo/banner.gif?session=12345&lang=ru HTTP/1.0\r\n"
    "Host: www.example.com:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: image/avif,image/webp,*/*\r\n"
    "Accept-Language: ru-RU,ru;q=0.8,en-US;q=0.5,en;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Referer: http://www.example.com:8080/index.html\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "\r\n";

void BM_StringCrc(benchmark::State& state) {
  EnsureCrcTable();
  std::string text = "WWW.EXAMPLE.COM:8080/IMAGES/LOGO/BANNER.GIF?SESSION=12345";
  while (text.size() < static_cast<size_t>(state.range(0))) text += text;
  text.resize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(StringCrc(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StringCrc)->Arg(32)->Arg(128)->Arg(2048);

void BM_ParseRequest(benchmark::State& state) {
  EnsureCrcTable();
  for (auto _ : state) benchmark::DoNotOptimize(ParseRequest(kBrowserRequest));
}
BENCHMARK(BM_ParseRequest);

// 1024 rules, none of which names the client below: every decision walks
// the whole table, the worst case for a full table.
void BM_CheckAccess1024Rules(benchmark::State& state) {
  AccessTable.Count = 0;
  std::string rules;
  for (int i = 0; i < kAccessTableSize; ++i) {
    rules += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "&host" +
             std::to_string(i) + ".example.com#";
  }
  ParseAccessRules(rules, true, '&', '#');
  if (AccessTable.Count != kAccessTableSize) state.SkipWithError("rules did not load");
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckAccess("192.168.1.77", "WWW.EXAMPLE.COM"));
  }
  AccessTable.Count = 0;
}
BENCHMARK(BM_CheckAccess1024Rules);

// All 512 slots taken; the recorded client sits at the given slot (the
// lookup is a walk from the first slot). Threads(2) shows the cost of the
// table's one lock under contention.
void BM_RecordClientTraffic512Clients(benchmark::State& state) {
  if (state.thread_index() == 0) {
    ClearClientTable();
    for (int i = 0; i < kClientSlots; ++i) {
      RecordClientTraffic("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1, 1);
    }
  }
  const int slot = static_cast<int>(state.range(0));
  const std::string address =
      "10.1." + std::to_string(slot / 256) + "." + std::to_string(slot % 256);
  for (auto _ : state) RecordClientTraffic(address, 400, 10240);
}
BENCHMARK(BM_RecordClientTraffic512Clients)->Arg(0)->Arg(511)->ThreadRange(1, 2)->UseRealTime();

// A cache directory holding `files` pages and the 10 KB page of one key,
// made once per size and kept for the whole run (made with empty files: the
// lookup reads names, and only the hit's own file is read).
class CacheDirectory {
 public:
  explicit CacheDirectory(int files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelt-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    for (int i = 0; i < files; ++i) {
      const int32_t key = static_cast<int32_t>(0x9E3779B9u * static_cast<uint32_t>(i + 1));
      if (key == kHitKey || key == kMissKey) continue;
      const std::string name = path_ + "/" + std::to_string(key) + ".000";
      ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    const std::string hit = path_ + "/" + std::to_string(kHitKey) + ".000";
    const int fd = ::open(hit.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string page(10240, 'p');
    if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) path_.clear();
    ::close(fd);
  }
  ~CacheDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  CacheDirectory(const CacheDirectory&) = delete;
  CacheDirectory& operator=(const CacheDirectory&) = delete;
  const std::string& path() const { return path_; }

  static constexpr int32_t kHitKey = 1611426377;
  static constexpr int32_t kMissKey = -1171937751;

 private:
  std::string path_;
};

const CacheDirectory& DirectoryOf(int files) {
  static std::map<int, std::unique_ptr<CacheDirectory>> made;  // removed at exit
  auto& slot = made[files];
  if (!slot) slot = std::make_unique<CacheDirectory>(files);
  return *slot;
}

void FileStoreLookup(benchmark::State& state, int32_t key, bool expect_hit) {
  const CacheDirectory& directory = DirectoryOf(static_cast<int>(state.range(0)));
  ServerState.SaveDir = directory.path();
  ServerState.Caching = 1;
  std::string page;
  if (FileStoreRead(key, kPageUrl, &page) != expect_hit)
    state.SkipWithError("unexpected hit or miss");
  for (auto _ : state) {
    benchmark::DoNotOptimize(FileStoreRead(key, kPageUrl, &page));
  }
}
void BM_FileStoreReadHit(benchmark::State& state) {
  FileStoreLookup(state, CacheDirectory::kHitKey, true);
}
void BM_FileStoreReadMiss(benchmark::State& state) {
  FileStoreLookup(state, CacheDirectory::kMissKey, false);
}
BENCHMARK(BM_FileStoreReadHit)->Arg(0)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileStoreReadMiss)->Arg(0)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelt

BENCHMARK_MAIN();
