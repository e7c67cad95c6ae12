// The line format of t7 connect: the token rule has no trap, and escapes read back as written.
#include "cli/block_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace t7::cli {
namespace {

// The tests pin the text format at its edges: which strings ParseToken takes as a 16-bit token,
// whether UnescapeText undoes EscapeText for each byte value, and where SplitLine cuts a line in
// two. In a TokenCase, an optional without a value marks a text that must be refused.
struct TokenCase {
  std::string text;
  std::optional<std::uint16_t> token;
};

TEST(BlockText, TokensAreDecimalOr0xHexAndNothingElse) {
  // The prefix alone chooses the base: "12" is twelve, "0x12" is eighteen, and "beef" is refused
  // although its letters are hex digits. 65536 must be refused, not wrapped to 0.
  const TokenCase cases[] = {{"12", 12},
                             {"1234", 1234},
                             {"0x12", 0x12},
                             {"0X00ff", 0xFF},
                             {"65535", 65535},
                             {"0xFFFF", 0xFFFF},
                             {"0", 0},
                             {"65536", std::nullopt},
                             {"0x10000", std::nullopt},
                             {"beef", std::nullopt},
                             {"0x", std::nullopt},
                             {"-1", std::nullopt},
                             {"+1", std::nullopt},
                             {"", std::nullopt},
                             {"1 ", std::nullopt},
                             {"0x1g", std::nullopt}};
  for (const TokenCase& c : cases) {
    std::uint16_t token = 0;
    EXPECT_EQ(ParseToken(c.text, &token), c.token.has_value()) << c.text;
    if (c.token) {
      EXPECT_EQ(token, *c.token) << c.text;
    }
  }
  EXPECT_EQ(FormatToken(0x00AB), "0x00AB");
}

TEST(BlockText, EveryByteReadsBackAsItWasWritten) {
  std::vector<std::uint8_t> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  const std::string text = EscapeText(all.data(), all.size());
  // A raw newline inside the data would end the line early, so control characters like it must
  // leave EscapeText in escaped form.
  EXPECT_EQ(text.find_first_of("\t\n\r"), std::string::npos);
  EXPECT_EQ(UnescapeText(text), all);
  // A backslash that starts no escape stands for itself.
  const std::string loose = "a\\ b\\x4 \\q";
  EXPECT_EQ(UnescapeText(loose), std::vector<std::uint8_t>(loose.begin(), loose.end()));
  // Escapes are taken from left to right: the first two backslashes give one backslash, which
  // leaves x41 as plain text, and only the second \x41 becomes 'A'.
  EXPECT_EQ(UnescapeText("\\\\x41\\x41"), (std::vector<std::uint8_t>{'\\', 'x', '4', '1', 'A'}));
}

TEST(BlockText, TheTokenEndsAtASpaceOrATab) {
  std::string token;
  std::string data;
  SplitLine("0x0001\tdata with\ttabs", &token, &data);
  EXPECT_EQ(token, "0x0001");
  EXPECT_EQ(data, "data with\ttabs");
  // Both strings still hold the first call's result, so a line without a separator must also clear
  // the old data.
  SplitLine("7", &token, &data);
  EXPECT_EQ(token, "7");
  EXPECT_EQ(data, "");
}

}  // namespace
}  // namespace t7::cli
