#include "access/client_table.h"

#include <array>

#include "core/date_time.h"
#include "core/mutex.h"

namespace zelt {
namespace {

// Every client thread's RecordClientTraffic and every reader (CountClients,
// ClientTableSnapshot for the statistics pages) take client_table_mu for the
// whole call, so each call is one step towards all the others. Nothing slow
// happens under it: one scan of at most 512 short strings and two clock
// readings.
Mutex client_table_mu;
std::array<TClientItem, kClientSlots> ClientTable ZELT_GUARDED_BY(client_table_mu);

int CountClientsLocked() ZELT_REQUIRES(client_table_mu) {
  int count = 0;
  while (count < kClientSlots && !ClientTable[static_cast<size_t>(count)].Host.empty()) ++count;
  return count;
}

}  // namespace

void ClearClientTable() {
  MutexLock lock(&client_table_mu);
  for (TClientItem& slot : ClientTable) slot.Host.clear();
}

void RecordClientTraffic(std::string_view client_address, uint32_t request_bytes,
                         uint32_t answer_bytes) {
  MutexLock lock(&client_table_mu);
  for (TClientItem& slot : ClientTable) {
    if (slot.Host.empty()) {
      slot.Host = client_address;
      slot.Received = 0;
      slot.Sent = 0;
      slot.Started = Now();
    }
    if (slot.Host == client_address) {
      slot.Sent += answer_bytes;  // unsigned: wraps at 2^32
      slot.Received += request_bytes;
      slot.LastAccess = Now();
      return;
    }
  }
}

int CountClients() {
  MutexLock lock(&client_table_mu);
  return CountClientsLocked();
}

std::vector<TClientItem> ClientTableSnapshot() {
  MutexLock lock(&client_table_mu);
  const int count = CountClientsLocked();
  return std::vector<TClientItem>(ClientTable.begin(), ClientTable.begin() + count);
}

}  // namespace zelt
