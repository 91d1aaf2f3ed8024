#pragma once
// The Windows-1251 layer. Everything a person reads (error pages, statistics
// pages) goes out in Windows-1251, one byte per letter. The Russian texts
// are written once, as UTF-8 in the source, and Cp1251() turns each into its
// Windows-1251 bytes while compiling: a character that the code page lacks
// is a compile error, not a '?' on the wire.
//
//   inline constexpr auto kGreeting = Cp1251("Привет");
//   std::string_view bytes = kGreeting;  // 6 bytes, 0xCF 0xF0 ...
//
// Upper-casing comes in two kinds: the ANSI one of Windows-1251 (Latin and
// Cyrillic letters, for the page key) and the ASCII one (a to z only, for
// host names and administrator commands).
//
// Everything here is pure and may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelt {

namespace code_page_internal {

// Unicode code points of the Windows-1251 bytes 0x80 to 0xBF; 0 marks the
// one byte (0x98) that the code page leaves undefined. 0xC0 to 0xFF are
// U+0410 to U+044F in order.
inline constexpr char16_t kHighHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// The Windows-1251 byte of a code point, or -1 when the code page lacks it.
constexpr int ByteOfCodePoint(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<int>(cp - 0x0410 + 0xC0);
  for (int i = 0; i < 64; ++i) {
    if (kHighHalf[i] != 0 && kHighHalf[i] == cp) return 0x80 + i;
  }
  return -1;
}

// Decodes one UTF-8 sequence at `text[*pos]`, advancing `*pos`; returns
// 0xFFFFFFFF for a malformed sequence.
constexpr char32_t NextCodePoint(std::string_view text, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*pos);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++*pos;
    return 0xFFFFFFFF;
  }
  ++*pos;
  for (int i = 0; i < extra; ++i, ++*pos) {
    if (*pos >= text.size() || (byte(*pos) & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (byte(*pos) & 0x3F);
  }
  return cp;
}

}  // namespace code_page_internal

// A text converted to Windows-1251 at compile time; at most N - 1 bytes (a
// UTF-8 literal never gets longer by conversion).
template <size_t N>
struct Cp1251Text {
  std::array<char, N> bytes{};
  size_t size = 0;

  constexpr std::string_view view() const { return std::string_view(bytes.data(), size); }
  constexpr operator std::string_view() const { return view(); }  // NOLINT: meant to convert
  std::string str() const { return std::string(view()); }
};

// The Windows-1251 bytes of a UTF-8 literal. Fails to compile when the text
// is not valid UTF-8 or holds a character that Windows-1251 lacks.
template <size_t N>
consteval Cp1251Text<N> Cp1251(const char (&utf8)[N]) {
  Cp1251Text<N> out;
  const std::string_view text(utf8, N - 1);
  size_t pos = 0;
  while (pos < text.size()) {
    const int b =
        code_page_internal::ByteOfCodePoint(code_page_internal::NextCodePoint(text, &pos));
    if (b < 0) throw std::logic_error("character outside Windows-1251");
    out.bytes[out.size++] = static_cast<char>(b);
  }
  return out;
}

// The same conversion at run time, for texts that are not literals: a
// character that Windows-1251 lacks, or a malformed UTF-8 sequence, becomes
// '?'. Never throws except for lack of memory.
std::string Cp1251FromUtf8(std::string_view utf8);

// Windows-1251 bytes as UTF-8 (for the operator, a terminal, a test). The
// undefined byte 0x98 becomes U+FFFD.
std::string Utf8FromCp1251(std::string_view cp1251);

// The ANSI upper case of one Windows-1251 byte: a-z, а-я, ё and the other
// Cyrillic lower-case letters of the code page (ђ ѓ љ њ ќ ћ џ ў ј ґ і є ѕ ї)
// become their capitals; every other byte, µ included (its capital is not
// in the code page), stays.
char AnsiUpperChar(char c);

// AnsiUpperChar over every byte.
std::string AnsiUpper(std::string_view text);

// Upper case of the ASCII letters a to z only; every other byte stays.
std::string AsciiUpper(std::string_view text);

// Whether AsciiUpper(a) == AsciiUpper(b), without making either.
bool SameAsciiIgnoringCase(std::string_view a, std::string_view b);

}  // namespace zelt
