#pragma once
// The page key: both page stores name a cached page by a 32-bit CRC of the
// upper-cased URL text. The table is the reflected CRC-32 one, but the start
// value 0x17323217 and the missing final inversion make every key differ
// from the standard CRC-32 of the same text, so no library routine can stand
// in for StringCrc.
//
// CrcTable is filled once by BuildCrcTable on the main thread during start-up,
// before any client thread exists, and only read afterwards: any number of
// threads may run StringCrc at once without a lock.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelt {

// Entry n is n put through eight steps of "shift right by one, and XOR the
// polynomial when the bit shifted out was set". Written only by
// BuildCrcTable.
extern std::array<uint32_t, 256> CrcTable;

// Fills CrcTable for `polynomial`; start-up passes 0xEDB88320. No key may be
// computed before.
void BuildCrcTable(uint32_t polynomial);

// The key of `text` (a byte string of any content). Handed around and
// stored as the signed 32-bit value with the same bits.
uint32_t StringCrc(std::string_view text);

// The URL a page is kept for, as both stores compare it: `url_text` (the
// text the key is computed from, "host[:port]/path") with its host part,
// everything before the first "/", in lower case, and the rest byte for
// byte. So two URLs give one text exactly when they name the same host
// (spelt in any case) and the same path (in the same case), while the key
// folds the case of both. Bytes that a database text column cannot hold
// (below 0x20, 0x7F and above) and "%" itself are written as "%XX", which
// keeps the text plain ASCII and two different URLs two different texts.
// Pure; any thread.
std::string PageUrl(std::string_view url_text);

}  // namespace zelt
