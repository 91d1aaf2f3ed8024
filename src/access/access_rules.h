#pragma once
// The access rules: which client host may fetch from which requested host.
//
// The rules come from section Access of the settings file, key Open (allow)
// and key Close (deny), each a list of "Host<HostTerm>Item<ItemTerm>" pairs.
// AccessTable is filled once by LoadAccessRules on the main thread during
// start-up, before the listening socket opens, and only read afterwards, so
// CheckAccess runs on every client thread at once without a lock.

#include <array>
#include <string>
#include <string_view>

namespace zelt {

struct TAccessItem {
  bool Open = false;  // true: from key Open (allow); false: from key Close (deny)
  std::string Host;   // client address as written, or "*" for any client
  std::string Item;   // requested host, ASCII upper-cased, or "*" for any
};

inline constexpr int kAccessTableSize = 1024;

struct TAccessTable {
  std::array<TAccessItem, kAccessTableSize> Items;  // 0..Count-1 in load order
  int Count = 0;
};

// Written only during start-up (see above).
extern TAccessTable AccessTable;

// Start-up: reads HostTerm (default "&") and ItemTerm (default "#") with
// ReadTextSetting, writing a missing default back, empties AccessTable and
// parses key Open, then key Close. Throws SettingsError when a default cannot
// be written; a missing Open or Close gives no rules and writes nothing.
void LoadAccessRules();

// Appends the rules of one key's value to AccessTable, each rule as
// (open, Host, upper-cased Item). Each part ends only at its own terminator
// or at the end of the value; a pair with an empty Host or Item is dropped
// without a word, and so is a last Host without its terminator. Rules past
// the table's 1024 entries are dropped. Start-up and tests only.
void ParseAccessRules(std::string_view value, bool open, char host_term, char item_term);

// True when `client_address` (dotted, as PeerAddress gives it) may fetch from
// `requested_host` (host of the URL without port or path, ASCII upper-cased
// by the caller). The applicable rule naming most of the two (each named
// field scores 1, "*" scores 0) decides, the first in table order among
// equals; with none scoring at least 1, ServerState.DefaultAccess decides.
bool CheckAccess(std::string_view client_address, std::string_view requested_host);

}  // namespace zelt
