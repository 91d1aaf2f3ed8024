#pragma once
// One traffic record per client address, for the statistics pages.
//
// ClientTable has 512 slots, claimed in ascending order and never released
// while the program runs, so the occupied slots are one unbroken run from
// the first slot and the first free slot (empty Host) ends the list. Every
// client thread records into it while the administrator's thread reads it;
// one mutex, client_table_mu (in the .cc), guards every slot, and both the
// writers and the readers below take it, so a reader never sees a record
// half written or two threads claim one slot.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelt {

struct TClientItem {
  std::string Host;       // dotted client address; empty marks a free slot
  uint32_t Received = 0;  // request bytes from this client, modulo 2^32
  uint32_t Sent = 0;      // answer bytes to this client, modulo 2^32
  double Started = 0;     // local time of the first recorded request
  double LastAccess = 0;  // local time of the latest recorded request
};

inline constexpr int kClientSlots = 512;

// Frees all 512 slots. Start-up's first step; safe from any thread.
void ClearClientTable();

// Finds the slot of `client_address`, claiming the first free one for a new
// address (counts 0, Started now), and adds the two counts (modulo 2^32),
// LastAccess now. With all slots held by other addresses nothing is
// recorded. An empty address records nothing: the slot it would claim keeps
// its empty Host and stays free. Never throws except for lack of memory;
// any thread.
void RecordClientTraffic(std::string_view client_address, uint32_t request_bytes,
                         uint32_t answer_bytes);

// The number of occupied slots, 0 to 512. Any thread.
int CountClients();

// A copy of the occupied slots in slot order, taken at one moment under the
// table's lock: every record is whole and all of them belong together.
// Any thread.
std::vector<TClientItem> ClientTableSnapshot();

}  // namespace zelt
