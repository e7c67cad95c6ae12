// The host's printf-style texts: the conversions the module uses, missing values, and
// directives shown as written.
#include "describe/host_text.h"

#include <gtest/gtest.h>

#include "describe/describe_string.h"

namespace t7::describe {
namespace {

TEST(FormatHostTextTest, ConvertsWhatTheModuleUsesAndNeverReadsMissingValues) {
  const char text[] = "abc";
  const HostWord args[] = {42, static_cast<HostWord>(-1 & 0xFFFFFFFF), 0xBEEF,
                           reinterpret_cast<HostWord>(text)};
  struct Case {
    const char* format;
    std::uint32_t argc;
    const char* expected;
  };
  const Case cases[] = {
      {"type 0x%X", 1, "type 0x2A"},
      {"%d %d", 2, "42 -1"},
      {"%u", 2, "42"},
      {"%5d|%-4x|%04X", 3, "   42|ffffffff|BEEF"},
      {"%lu%%", 1, "42%"},
      {"%d %d", 1, "42 ?"},
      {"%s", 0, "?"},
      {"%x %x %x %s", 4, "2a ffffffff beef abc"},
      {"no conversion", 0, "no conversion"},
      {"trailing %", 0, "trailing %"},
      // Shown as written, each taking the words the module passed for it.
      {"%*d %x", 3, "%*d beef"},
      {"%p %d", 2, "%p -1"},
      {"%I64d", 1, "42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHostText(c.format, c.argc, args), c.expected) << c.format;
  }
}

}  // namespace
}  // namespace t7::describe
