#include "cache/cache_dispatch.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "cache/file_store.h"
#include "cache/page_key.h"
#include "cache/sql_store.h"
#include "core/mutex.h"
#include "core/server_state.h"

namespace zelt {
namespace {

// The mode is fixed once start-up is done, so these read it without a lock.
// File mode is tested first; a mode that is neither 1 nor 2 selects nothing.
bool CachingOn() { return ServerState.Caching == 1 || ServerState.Caching == 2; }

// Pages between the end of their answer and the end of their store: at most
// one per client thread, so a short list searched from its newest end.
struct InFlightPage {
  int32_t page_crc;
  std::string_view url;  // the CachePageInFlight's, which outlives the entry
  std::shared_ptr<const std::string> page;
};

class InFlightPages {
 public:
  void Add(int32_t page_crc, std::string_view url, std::shared_ptr<const std::string> page) {
    MutexLock lock(&mu_);
    pages_.push_back({page_crc, url, std::move(page)});
    count_.store(pages_.size(), std::memory_order_release);
  }
  // `page` is the one Add was given: the same key may be in flight twice.
  void Remove(const std::shared_ptr<const std::string>& page) {
    MutexLock lock(&mu_);
    std::erase_if(pages_, [&](const InFlightPage& p) { return p.page == page; });
    count_.store(pages_.size(), std::memory_order_release);
  }
  // The newest page in flight under `page_crc` for `url`, or null.
  std::shared_ptr<const std::string> Find(int32_t page_crc, std::string_view url) {
    // Most lookups find nothing in flight (every hit, and misses while no
    // other thread is storing): they pass without the lock. A count of 0
    // read here was stored after the last page left, which was after its
    // store had it.
    if (count_.load(std::memory_order_acquire) == 0) return nullptr;
    MutexLock lock(&mu_);
    const auto found = std::find_if(pages_.rbegin(), pages_.rend(), [&](const InFlightPage& p) {
      return p.page_crc == page_crc && p.url == url;
    });
    return found == pages_.rend() ? nullptr : found->page;
  }

 private:
  Mutex mu_;
  std::vector<InFlightPage> pages_ ZELT_GUARDED_BY(mu_);
  std::atomic<size_t> count_{0};  // pages_.size(), written under mu_
};

// Never destroyed: client threads may still look pages up while the
// process ends.
InFlightPages& PagesInFlight() {
  static InFlightPages* const pages = new InFlightPages;
  return *pages;
}

}  // namespace

PageAddress::PageAddress(int32_t crc, std::string_view url_text)
    : page_crc(crc), url(PageUrl(url_text)) {}

bool CacheLookup(const PageAddress& address, std::string* page) {
  if (!CachingOn()) return false;
  // In flight first: a page leaves that list only once the store has it, so
  // one not found there is either not yet in flight or in the store already.
  if (const std::shared_ptr<const std::string> in_flight =
          PagesInFlight().Find(address.page_crc, address.url)) {
    *page = *in_flight;
    return true;
  }
  if (ServerState.Caching == 1) return FileStoreRead(address.page_crc, address.url, page);
  return SqlStoreRead(address.page_crc, address.url, page);
}

void CacheStore(const PageAddress& address, const std::string& page) {
  if (ServerState.Caching == 1) {
    FileStoreWrite(address.page_crc, address.url, page);
  } else if (ServerState.Caching == 2) {
    SqlStoreWrite(address.page_crc, address.url, page);
  }
}

CachePageInFlight::CachePageInFlight(PageAddress address, std::string page)
    : address_(std::move(address)) {
  if (!CachingOn()) return;
  page_ = std::make_shared<const std::string>(std::move(page));
  PagesInFlight().Add(address_.page_crc, address_.url, page_);
}

CachePageInFlight::~CachePageInFlight() { Withdraw(); }

void CachePageInFlight::Store() {
  if (page_ == nullptr) return;
  CacheStore(address_, *page_);
  Withdraw();
}

void CachePageInFlight::Withdraw() {
  if (page_ == nullptr) return;
  PagesInFlight().Remove(page_);
  page_.reset();
}

int32_t CacheObjectCount() {
  if (ServerState.Caching == 1) return CacheDirCount();
  if (ServerState.Caching == 2) return SqlStoreCount();
  return 0;
}

}  // namespace zelt
