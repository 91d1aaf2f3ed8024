#include "cache/page_key.h"

namespace zelt {

std::array<uint32_t, 256> CrcTable{};

void BuildCrcTable(uint32_t polynomial) {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = n;
    for (int step = 0; step < 8; ++step) {
      value = (value & 1) != 0 ? (value >> 1) ^ polynomial : value >> 1;
    }
    CrcTable[n] = value;
  }
}

uint32_t StringCrc(std::string_view text) {
  uint32_t crc = 0x17323217;
  for (const char c : text) {
    crc = (crc >> 8) ^ CrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF];
  }
  return crc;
}

}  // namespace zelt
