#include "core/code_page.h"

namespace zelt {
namespace {

using code_page_internal::ByteOfCodePoint;
using code_page_internal::kHighHalf;
using code_page_internal::NextCodePoint;

// Lower-case letter -> capital of Windows-1251 outside the two contiguous
// alphabets. Each pair is the same letter in the code page's Cyrillic
// extensions (Serbian, Macedonian, Ukrainian, Belarusian).
constexpr unsigned char kCyrillicPairs[][2] = {
    {0x90, 0x80},  // ђ Ђ
    {0x83, 0x81},  // ѓ Ѓ
    {0x9A, 0x8A},  // љ Љ
    {0x9C, 0x8C},  // њ Њ
    {0x9D, 0x8D},  // ќ Ќ
    {0x9E, 0x8E},  // ћ Ћ
    {0x9F, 0x8F},  // џ Џ
    {0xA2, 0xA1},  // ў Ў
    {0xBC, 0xA3},  // ј Ј
    {0xB4, 0xA5},  // ґ Ґ
    {0xB8, 0xA8},  // ё Ё
    {0xBA, 0xAA},  // є Є
    {0xBF, 0xAF},  // ї Ї
    {0xB3, 0xB2},  // і І
    {0xBE, 0xBD},  // ѕ Ѕ
};

struct UpperTable {
  unsigned char map[256];
};

constexpr UpperTable MakeUpperTable() {
  UpperTable table{};
  for (int c = 0; c < 256; ++c) table.map[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) table.map[c] = static_cast<unsigned char>(c - 32);
  for (int c = 0xE0; c <= 0xFF; ++c) table.map[c] = static_cast<unsigned char>(c - 32);
  for (const auto& pair : kCyrillicPairs) table.map[pair[0]] = pair[1];
  return table;
}

constexpr UpperTable kAnsiUpper = MakeUpperTable();

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Cp1251FromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const int b = ByteOfCodePoint(NextCodePoint(utf8, &pos));
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return out;
}

std::string Utf8FromCp1251(std::string_view cp1251) {
  std::string out;
  out.reserve(cp1251.size() * 2);
  for (const char c : cp1251) {
    const auto b = static_cast<unsigned char>(c);
    char32_t cp = b;
    if (b >= 0xC0) {
      cp = 0x0410 + (b - 0xC0);
    } else if (b >= 0x80) {
      cp = kHighHalf[b - 0x80] != 0 ? kHighHalf[b - 0x80] : 0xFFFD;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

char AnsiUpperChar(char c) {
  return static_cast<char>(kAnsiUpper.map[static_cast<unsigned char>(c)]);
}

std::string AnsiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AnsiUpperChar(c);
  return out;
}

namespace {

char AsciiUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpperChar(c);
  return out;
}

bool SameAsciiIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpperChar(a[i]) != AsciiUpperChar(b[i])) return false;
  }
  return true;
}

}  // namespace zelt
