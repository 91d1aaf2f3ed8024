#include "core/int_conv.h"

#include <gtest/gtest.h>

namespace zelt {
namespace {

TEST(ParseIntegerTest, Table) {
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } kCases[] = {
      {"0", 0},
      {"3128", 3128},
      {"  42", 42},  // leading blanks are allowed
      {"+7", 7},
      {"-5", -5},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},  // beyond the 32-bit range
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"$1F", 31},
      {"x1f", 31},
      {"X10", 16},
      {"0x10", 16},
      {"0XfF", 255},
      {"-$10", -16},
      {"$FFFFFFFF", -1},  // hexadecimal is taken modulo 2^32
      {"$100000001", 1},  // ... including its overflow
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"abc", std::nullopt},
      {"80a", std::nullopt},  // nothing may follow
      {"42 ", std::nullopt},  // not even a blank
      {"1.5", std::nullopt},
      {"--1", std::nullopt},
      {"$G", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseInteger(c.text), c.value) << "text: '" << c.text << "'";
  }
}

}  // namespace
}  // namespace zelt
