// The whole numbers of record ids, tokens and numeric options: decimal or 0x hex, the whole text,
// and out of range told apart from not a number (the options' messages differ on it).
#include "text/whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace t7::text {
namespace {

TEST(WholeNumber, ReadsDecimalOr0xHexAndNothingElse) {
  struct Case {
    std::string text;
    std::errc result;
    std::uint16_t value;  // when read
  };
  const Case cases[] = {
      {"0", std::errc(), 0},
      {"65535", std::errc(), 65535},
      {"0xFFFF", std::errc(), 0xFFFF},
      {"0Xbeef", std::errc(), 0xBEEF},
      {"0010", std::errc(), 10},  // bare digits are decimal
      {"65536", std::errc::result_out_of_range, 0},
      {"0x10000", std::errc::result_out_of_range, 0},
      {"", std::errc::invalid_argument, 0},
      {"0x", std::errc::invalid_argument, 0},
      {"-1", std::errc::invalid_argument, 0},
      {"+1", std::errc::invalid_argument, 0},
      {" 1", std::errc::invalid_argument, 0},
      {"1 ", std::errc::invalid_argument, 0},
      {"12a", std::errc::invalid_argument, 0},
      {"0x1g", std::errc::invalid_argument, 0},
      {"999999x", std::errc::invalid_argument, 0},
  };
  for (const Case& c : cases) {
    std::uint16_t value = 0;
    EXPECT_EQ(ParseWholeNumber(c.text, &value), c.result) << c.text;
    if (c.result == std::errc()) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace t7::text
