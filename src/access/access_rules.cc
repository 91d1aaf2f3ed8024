/*
 * Keeps one global table of allow and deny rules and answers lookups from it. LoadAccessRules
 * reads the two terminators, empties the table and runs ParseAccessRules on Open and then on
 * Close, so allow rules come first in the table. ParseAccessRules splits a value into host/item
 * pairs and appends them. CheckAccess scans the filled table and picks the best match, so loading
 * must finish before any lookup.
 */
#include "access/access_rules.h"

#include "core/code_page.h"
#include "core/server_state.h"
#include "core/settings.h"

namespace zelt {

TAccessTable AccessTable;

namespace {

// Takes characters from `*pos` up to `term` (consumed) or the end.
std::string TakePart(std::string_view value, size_t* pos, char term) {
  std::string part;
  while (*pos < value.size()) {
    // The terminator is consumed but not stored, so it never appears in a part, and the next part
    // starts just after it.
    const char c = value[(*pos)++];
    if (c == term) break;
    part.push_back(c);
  }
  return part;
}

}  // namespace

void ParseAccessRules(std::string_view value, bool open, char host_term, char item_term) {
  size_t pos = 0;
  while (pos < value.size()) {
    std::string host = TakePart(value, &pos, host_term);
    std::string item = TakePart(value, &pos, item_term);
    // Input is still consumed, so a pair like "&x#" is dropped and parsing goes on with the next
    // pair.
    if (host.empty() || item.empty()) continue;
    // Continues instead of breaking, so the rest of the value is read through and thrown away.
    if (AccessTable.Count >= kAccessTableSize) continue;  // the table is full
    TAccessItem& entry = AccessTable.Items[static_cast<size_t>(AccessTable.Count++)];
    entry.Open = open;
    entry.Host = std::move(host);
    entry.Item = AsciiUpper(item);
  }
}

void LoadAccessRules() {
  // ReadTextSetting never returns empty text, so the first byte exists.
  const char host_term = ReadTextSetting("Access", "HostTerm", "&")[0];
  const char item_term = ReadTextSetting("Access", "ItemTerm", "#")[0];
  // Emptied before both keys are parsed so that a reload does not add to the old rules.
  AccessTable.Count = 0;
  ParseAccessRules(ReadSetting("Access", "Open"), true, host_term, item_term);
  ParseAccessRules(ReadSetting("Access", "Close"), false, host_term, item_term);
}

bool CheckAccess(std::string_view client_address, std::string_view requested_host) {
  bool decision = ServerState.DefaultAccess;
  int best = 0;
  for (int i = 0; i < AccessTable.Count; ++i) {
    const TAccessItem& entry = AccessTable.Items[static_cast<size_t>(i)];
    const bool host_hit = entry.Host == client_address;
    const bool item_hit = entry.Item == requested_host;
    if (!(host_hit || entry.Host == "*") || !(item_hit || entry.Item == "*")) continue;
    // A "*"/"*" rule scores 0 and never beats the starting best of 0. Because the test is strict,
    // the first of two rules that both score 1 keeps the decision.
    const int score = (host_hit ? 1 : 0) + (item_hit ? 1 : 0);
    if (score > best) {
      decision = entry.Open;
      best = score;
    }
  }
  return decision;
}

}  // namespace zelt
