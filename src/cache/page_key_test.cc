#include "cache/page_key.h"

#include <gtest/gtest.h>

#include <string>

#include "core/code_page.h"

namespace zelt {
namespace {

TEST(StringCrcTest, KnownKeys) {
  BuildCrcTable(0xEDB88320);
  const struct {
    std::string_view text;
    uint32_t crc;
    int32_t key;
  } kCases[] = {
      {"", 0x17323217, 389165591},  // empty text: the start value, untouched
      {"ABC", 0x600C6A49, 1611426377},
      {"HOST:8080/", 0xBA25A629, -1171937751},  // high bit set: negative as a key
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(StringCrc(c.text), c.crc) << "text: " << c.text;
    EXPECT_EQ(static_cast<int32_t>(StringCrc(c.text)), c.key) << "text: " << c.text;
  }
}

TEST(StringCrcTest, TableIsTheReflectedCrc32One) {
  BuildCrcTable(0xEDB88320);
  EXPECT_EQ(CrcTable[0], 0u);
  EXPECT_EQ(CrcTable[1], 0x77073096u);
  EXPECT_EQ(CrcTable[128], 0xEDB88320u);
  EXPECT_EQ(CrcTable[255], 0x2D02EF8Du);
  // With that table and the standard start and final inversion, the routine
  // would give the well-known check value; ours must not.
  uint32_t standard = 0xFFFFFFFF;
  for (const char c : std::string_view("123456789")) {
    standard = (standard >> 8) ^ CrcTable[(standard ^ static_cast<unsigned char>(c)) & 0xFF];
  }
  EXPECT_EQ(standard ^ 0xFFFFFFFF, 0xCBF43926u);
  EXPECT_NE(StringCrc("123456789"), 0xCBF43926u);
}

TEST(StringCrcTest, KeyTextsDifferingInCaseGiveOneKeyAfterUpperCasing) {
  BuildCrcTable(0xEDB88320);
  EXPECT_EQ(StringCrc(AnsiUpper("host:8080/")), 0xBA25A629u);
  EXPECT_EQ(StringCrc(AnsiUpper(Cp1251("ёлка.рф/").str())),
            StringCrc(AnsiUpper(Cp1251("ЁЛКА.РФ/").str())));
  // Every byte counts, NUL included.
  EXPECT_NE(StringCrc(std::string("a\0", 2)), StringCrc("a"));
}

// The key folds case; the URL a page is kept for folds only the host's.
TEST(PageUrlTest, HostInLowerCaseTheRestByteForByte) {
  const struct {
    std::string_view url_text, page_url;
  } kCases[] = {
      {"Example.COM:8080/Path/A?Q=B", "example.com:8080/Path/A?Q=B"},
      {"host/PAGE", "host/PAGE"},
      {"HOST/page", "host/page"},
      {"NOSLASH.Host", "NOSLASH.Host"},  // no "/": the parser sees no host, only a path
      {"", ""},
      // Plain ASCII whatever the bytes, "%" included, so that no two URLs
      // become one text.
      {"h/a%41", "h/a%2541"},
      {std::string_view("h/\x01\xC0 \x7F\0", 7), "h/%01%C0 %7F%00"},
      {"\xC0.RU/\xC0", "%C0.ru/%C0"},
  };
  for (const auto& c : kCases) EXPECT_EQ(PageUrl(c.url_text), c.page_url) << c.url_text;

  BuildCrcTable(0xEDB88320);
  EXPECT_EQ(StringCrc(AnsiUpper("h:81/Page")), StringCrc(AnsiUpper("h:81/PAGE")));
  EXPECT_NE(PageUrl("h:81/Page"), PageUrl("h:81/PAGE"));
  EXPECT_NE(PageUrl("h/aA"), PageUrl("h/a%41"));
}

}  // namespace
}  // namespace zelt
