// The rules of the shared hex helper that its users rely on: the log's upper-case bytes with
// spaces, the trace's and the line format's lower-case digits, \xNN escapes read within the
// text's bounds, and pairs of digits read with each user's own separators.
#include "text/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace t7::text {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, WritesTwoDigitsAByteInTheCaseAndWithTheSeparatorAskedFor) {
  const Bytes bytes = {0x5A, 0x19, 0x00, 0xFF, 0xAB};
  EXPECT_EQ(HexString(bytes.data(), bytes.size(), HexCase::kUpper, " "), "5A 19 00 FF AB");
  EXPECT_EQ(HexString(bytes.data(), bytes.size(), HexCase::kLower), "5a1900ffab");
  EXPECT_EQ(HexString(bytes.data(), 1, HexCase::kUpper, " "), "5A");
  EXPECT_EQ(HexString(nullptr, 0, HexCase::kLower, " "), "");
  std::string escaped = "a";
  AppendHexEscape(escaped, 0x0D, HexCase::kUpper);
  AppendHexEscape(escaped, 0xE9, HexCase::kLower);
  EXPECT_EQ(escaped, "a\\x0D\\xe9");
}

TEST(Hex, ReadsDigitsAndEscapesOfEitherCaseOnly) {
  struct Case {
    std::string text;
    std::size_t at;
    bool read;
    std::uint8_t byte;
  };
  const Case cases[] = {
      {"\\x0D", 0, true, 0x0D},  {"a\\xfF", 1, true, 0xFF}, {"\\x0", 0, false, 0},
      {"\\x0Dz", 0, true, 0x0D}, {"\\xG0", 0, false, 0},    {"\\y00", 0, false, 0},
      {"x\\x4", 1, false, 0},    {"\\X41", 0, false, 0},    {"\\x+1", 0, false, 0},
  };
  for (const Case& c : cases) {
    std::uint8_t byte = 0;
    EXPECT_EQ(ReadHexEscape(c.text, c.at, &byte), c.read) << c.text;
    EXPECT_EQ(byte, c.byte) << c.text;
  }
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue(' '), -1);
}

TEST(Hex, ReadsPairsWithTheCallersSeparatorsBetweenBytesOnly) {
  struct Case {
    std::string text;
    std::string separators;
    HexParse result;
    Bytes bytes;            // when kOk
    std::size_t where = 0;  // when kNotDigit
  };
  const Case cases[] = {
      {"5a1970", "", HexParse::kOk, {0x5A, 0x19, 0x70}},
      {"", "", HexParse::kOk, {}},
      {"5A 19  70 ", " ", HexParse::kOk, {0x5A, 0x19, 0x70}},
      {"5A:19,70\t0d\n", " :,\t\n", HexParse::kOk, {0x5A, 0x19, 0x70, 0x0D}},
      {"5A 19", "", HexParse::kNotDigit, {}, 2},
      {"5A:19", " ", HexParse::kNotDigit, {}, 2},
      {"5 A", " ", HexParse::kSplitByte, {}},
      {"5A1", "", HexParse::kOddDigits, {}},
      {"5A 1", " ", HexParse::kOddDigits, {}},
      {"zz", " ", HexParse::kNotDigit, {}, 0},
      {"0x5A", "", HexParse::kNotDigit, {}, 1},
  };
  for (const Case& c : cases) {
    Bytes bytes = {0x01};
    std::size_t where = 99;
    EXPECT_EQ(ParseHexBytes(c.text, c.separators, bytes, &where), c.result) << c.text;
    if (c.result == HexParse::kOk) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    if (c.result == HexParse::kNotDigit) {
      EXPECT_EQ(where, c.where) << c.text;
    }
  }
}

// The hex of `t7 connect --hex` and `t7 db set hex:`: pairs of digits, spaces between pairs.
TEST(HexBytesTest, PairsOfDigitsWithOptionalSpaces) {
  struct Case {
    const char* text;
    bool ok;
    Bytes bytes;
  };
  const Case cases[] = {
      {"", true, {}},
      {"5a190D", true, {0x5A, 0x19, 0x0D}},
      {"5a 19 0d", true, {0x5A, 0x19, 0x0D}},
      {"5", false, {}},
      {"5a1", false, {}},
      {"zz", false, {}},
      {"5 a", false, {}},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    EXPECT_EQ(ParseHexBytes(c.text, " ", bytes) == HexParse::kOk, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace t7::text
