// TRAVIK's DiagFormat reads as many words as its format asks for; too few loses arguments from
// the trace, too many reads past what the module pushed.
#include "win/format_words.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(FormatWordCount, CountsOneWordPerConversionAndStar) {
  struct Case {
    const char* format;
    std::uint32_t words;
  };
  const Case cases[] = {
      {"Got unexpected packet type 0x%X", 1},
      {"no conversions", 0},
      {"", 0},
      {"100%% done", 0},
      {"%%%d", 1},
      {"%d and %s", 2},
      {"%08lX", 1},
      {"%-*.*s", 3},
      {"%hhu%c", 2},
      {"trailing %", 0},
      {"trailing %08", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.words, t7::win::FormatWordCount(c.format)) << c.format;
}

TEST(FormatWordCount, NullFormatTakesNothing) {
  EXPECT_EQ(0u, t7::win::FormatWordCount(nullptr));
}

}  // namespace
