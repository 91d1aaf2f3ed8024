/*
 * Checks the Windows-1251 helpers against the C library. iconv serves as an independent converter
 * for every byte in both directions, and towupper_l under a C.UTF-8 locale gives the Unicode
 * capital that the upper-casing functions must match inside the code page. Compile-time literals,
 * the marking of text the code page cannot hold, and ASCII-only and code-page-wide upper casing of
 * whole texts, embedded NUL bytes included, are tested on fixed cases.
 */
#include "core/code_page.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <string>

namespace zelt {
namespace {

// The C library's own converter, as an independent reference.
std::string IconvConvert(const char* to, const char* from, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  // A marker text instead of an abort makes the caller's comparison fail with a readable value.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter>";
  // iconv advances non-const char pointers, so it works on a copy of the input.
  std::string in = text;
  // Room for four output bytes per input byte, plus four, covers the UTF-8 and UTF-32 results of
  // single-byte input.
  std::string out(text.size() * 4 + 4, '\0');
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t status = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (status == static_cast<size_t>(-1)) return "<unconvertible>";
  // out_left counts the bytes iconv left unwritten, so cutting them leaves only the converted
  // text.
  out.resize(out.size() - out_left);
  return out;
}

std::string Byte(unsigned b) { return std::string(1, static_cast<char>(b)); }

TEST(CodePageTest, LiteralsBecomeWindows1251AtCompileTime) {
  static constexpr auto kText = Cp1251("Доступ ёЁ №1");
  // Twelve characters give twelve bytes, one per character, although the UTF-8 source literal is
  // longer.
  static_assert(kText.size == 12);
  const std::string expected =
      "\xC4\xEE\xF1\xF2\xF3\xEF \xB8\xA8 \xB9"
      "1";
  EXPECT_EQ(std::string(kText), expected);
  EXPECT_EQ(Cp1251("").view(), "");
  EXPECT_EQ(Cp1251("plain ASCII <B>").view(), "plain ASCII <B>");
}

TEST(CodePageTest, EveryByteMatchesTheSystemConverter) {
  for (unsigned b = 0; b < 256; ++b) {
    if (b == 0x98) continue;  // undefined in Windows-1251
    const std::string utf8 = IconvConvert("UTF-8", "CP1251", Byte(b));
    ASSERT_EQ(Utf8FromCp1251(Byte(b)), utf8) << "byte " << b;
    ASSERT_EQ(Cp1251FromUtf8(utf8), Byte(b)) << "byte " << b;
  }
  EXPECT_EQ(Utf8FromCp1251(Byte(0x98)), "\xEF\xBF\xBD");
}

TEST(CodePageTest, RuntimeConversionMarksWhatTheCodePageLacks) {
  EXPECT_EQ(Cp1251FromUtf8("a\xE4\xB8\xAD"
                           "b"),
            "a?b");  // a CJK character
  EXPECT_EQ(Cp1251FromUtf8("a\xFF"
                           "b"),
            "a?b");                        // not UTF-8 at all
  EXPECT_EQ(Cp1251FromUtf8("\xD0"), "?");  // cut sequence
  // The length is given explicitly so that the NUL byte stays inside the string and must pass
  // through unchanged.
  EXPECT_EQ(Cp1251FromUtf8(std::string("x\0y", 3)), std::string("x\0y", 3));
}

// For every byte: the capital by the C library's Unicode tables, taken back
// into Windows-1251; a byte whose capital the code page lacks stays.
TEST(CodePageTest, AnsiUpperMatchesUnicodeCapitalsInsideTheCodePage) {
  // A locale of its own makes the capitals independent of the process locale.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  ASSERT_NE(utf8, static_cast<locale_t>(0));
  int changed = 0;
  for (unsigned b = 0; b < 256; ++b) {
    if (b == 0x98) continue;
    const std::string utf8_char = IconvConvert("UTF-32LE", "CP1251", Byte(b));
    ASSERT_EQ(utf8_char.size(), 4u);
    wint_t cp = 0;
    // Assembles the little-endian bytes high byte first, so {0x78,0x56,0x34,0x12} gives
    // 0x12345678.
    for (int i = 3; i >= 0; --i) cp = (cp << 8) | static_cast<unsigned char>(utf8_char[i]);
    const wint_t upper = towupper_l(cp, utf8);
    std::string expected = Byte(b);
    if (upper != cp) {
      std::string upper32(4, '\0');
      for (int i = 0; i < 4; ++i) upper32[i] = static_cast<char>((upper >> (8 * i)) & 0xFF);
      const std::string back = IconvConvert("CP1251", "UTF-32LE", upper32);
      // A failed conversion returns a multi-byte marker text, so only a single-byte result
      // replaces the byte; otherwise the byte is expected to stay.
      if (back.size() == 1) expected = back;
    }
    EXPECT_EQ(AnsiUpperChar(static_cast<char>(b)), expected[0]) << "byte " << b;
    if (expected[0] != static_cast<char>(b)) ++changed;
  }
  freelocale(utf8);
  // 26 Latin, 32 Russian, 15 further Cyrillic letters.
  EXPECT_EQ(changed, 26 + 32 + 15);
}

TEST(CodePageTest, UpperCasingOfTexts) {
  const struct {
    std::string text, ansi, ascii;
  } kCases[] = {
      {"", "", ""},
      {"somehost:8080/a/b.html?x=1", "SOMEHOST:8080/A/B.HTML?X=1", "SOMEHOST:8080/A/B.HTML?X=1"},
      {Cp1251("ёжик.рф/путь").str(), Cp1251("ЁЖИК.РФ/ПУТЬ").str(), Cp1251("ёжик.рф/путь").str()},
      {Cp1251("ґєії µ").str(), Cp1251("ҐЄІЇ µ").str(), Cp1251("ґєії µ").str()},
      {std::string("a\0b", 3), std::string("A\0B", 3), std::string("A\0B", 3)},
      {"/mainStat?{}", "/MAINSTAT?{}", "/MAINSTAT?{}"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AnsiUpper(c.text), c.ansi) << Utf8FromCp1251(c.text);
    EXPECT_EQ(AsciiUpper(c.text), c.ascii) << Utf8FromCp1251(c.text);
    // Every text equals its ASCII capitals when compared ignoring ASCII case.
    EXPECT_TRUE(SameAsciiIgnoringCase(c.text, c.ascii)) << Utf8FromCp1251(c.text);
    // Equality with the code-page capitals holds only where they add nothing beyond ASCII; for the
    // Cyrillic host the Cyrillic letters differ, so the comparison is false.
    EXPECT_EQ(SameAsciiIgnoringCase(c.text, c.ansi), c.ascii == c.ansi) << Utf8FromCp1251(c.text);
  }
  // Texts of different length never match.
  EXPECT_FALSE(SameAsciiIgnoringCase("host", "host."));
  EXPECT_FALSE(SameAsciiIgnoringCase("a[", "A{"));  // '[' and '{' are no case pair
}

}  // namespace
}  // namespace zelt
