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

std::string PageUrl(std::string_view url_text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The parser takes the host only from a URL that has a "/": without one
  // the whole text is its path, and stays as it is.
  const size_t host_end = url_text.find('/');
  std::string url(url_text);
  bool escapes = false;
  for (size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte < 0x20 || byte >= 0x7F || byte == '%') {
      escapes = true;
    } else if (host_end != std::string_view::npos && i < host_end && byte >= 'A' && byte <= 'Z') {
      url[i] = static_cast<char>(byte - 'A' + 'a');
    }
  }
  if (!escapes) return url;  // nearly every URL: no byte to write as %XX
  std::string escaped;
  escaped.reserve(url.size() + 16);
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '%') {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace zelt
