// Outside text in a log line: whatever its bytes, it stays on its line, moves no cursor, is not
// cut short, and an escape already in it cannot pass for one of ours.
#include "text/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace t7::text {
namespace {

TEST(LogEscape, KeepsPrintableAsciiAndEscapesEveryOtherByte) {
  struct Case {
    std::string raw;
    std::string logged;
  };
  const Case cases[] = {
      {"the client went: End of file", "the client went: End of file"},
      {"", ""},
      {"one\ntwo\r\n", "one\\ntwo\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("before\0after", 12), "before\\x00after"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},  // UTF-8 too: a log is read as bytes
      {"a\\nb", "a\\\\nb"},              // not a newline, and not shown as one
      {"\\x41", "\\\\x41"},              // not an escape of ours
      {" ~", " ~"},                      // the ends of the printable range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForLog(c.raw), c.logged) << c.logged;
  }
}

}  // namespace
}  // namespace t7::text
