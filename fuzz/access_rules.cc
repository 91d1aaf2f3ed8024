// ParseAccessRules on any value of key Open or Close with any two
// terminators: the table never holds more than its 1024 rules, every rule
// has a host and an item, the terminators never end up inside one, items
// are upper-cased, and the rules are exactly those a plain split gives.
// CheckAccess then decides for any client and host without failing.
//
// Input: the host terminator, the item terminator, a byte whose low bit
// says Open or Close, then the value.

#include "access/access_rules.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/code_page.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Rule {
  std::string host, item;
};

// The pairs as a plain left-to-right split reads them.
std::vector<Rule> Reference(std::string_view value, char host_term, char item_term) {
  std::vector<Rule> rules;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t end = value.find(host_term, pos);
    const std::string host(value.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end == std::string_view::npos ? value.size() : end + 1;
    end = value.find(item_term, pos);
    const std::string item(value.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end == std::string_view::npos ? value.size() : end + 1;
    if (!host.empty() && !item.empty()) rules.push_back({host, item});
  }
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const char host_term = static_cast<char>(data[0]);
  const char item_term = static_cast<char>(data[1]);
  const bool open = (data[2] & 1) != 0;
  const std::string_view value(reinterpret_cast<const char*>(data) + 3, size - 3);

  zelt::AccessTable.Count = 0;
  zelt::ParseAccessRules(value, open, host_term, item_term);
  const std::vector<Rule> expected = Reference(value, host_term, item_term);
  Check(zelt::AccessTable.Count >= 0 && zelt::AccessTable.Count <= zelt::kAccessTableSize);
  Check(static_cast<size_t>(zelt::AccessTable.Count) ==
        std::min<size_t>(expected.size(), zelt::kAccessTableSize));
  for (int i = 0; i < zelt::AccessTable.Count; ++i) {
    const zelt::TAccessItem& rule = zelt::AccessTable.Items[static_cast<size_t>(i)];
    Check(rule.Open == open);
    Check(rule.Host == expected[static_cast<size_t>(i)].host);
    Check(rule.Item == zelt::AsciiUpper(expected[static_cast<size_t>(i)].item));
    Check(rule.Host.find(host_term) == std::string::npos);
  }
  // A decision for a client and a host named by the input itself.
  if (zelt::AccessTable.Count > 0) {
    const zelt::TAccessItem& first = zelt::AccessTable.Items[0];
    (void)zelt::CheckAccess(first.Host, first.Item);
    (void)zelt::CheckAccess(value, zelt::AsciiUpper(value));
  }
  return 0;
}
