// The directive scanner that the Linux host's log and the Windows test host share: what a
// directive keeps (flags, width, precision), what it skips (length modifiers), and the words it
// takes, one per conversion and one per '*'.
#include "text/printf_directive.h"

#include <gtest/gtest.h>

#include <string>

namespace t7::text {
namespace {

TEST(PrintfDirective, KeepsFlagsWidthAndPrecisionAndCountsOneWordPerConversionAndStar) {
  struct Case {
    const char* format;  // starts with the directive's '%'
    const char* fields;
    char conversion;
    unsigned words;
    const char* rest;  // what follows the directive
  };
  const Case cases[] = {
      {"%X tail", "", 'X', 1, " tail"}, {"%08lX", "08", 'X', 1, ""},
      {"%-5.3d", "-5.3", 'd', 1, ""},   {"%-*.*s!", "-*.*", 's', 3, "!"},
      {"%hhu%c", "", 'u', 1, "%c"},     {"%I64d", "", 'd', 1, ""},
      {"%%d", "", '%', 0, "d"},         {"%p", "", 'p', 1, ""},
      {"%08", "08", '\0', 0, ""},       {"%", "", '\0', 0, ""},
      {"%l5d", "", '5', 1, "d"},
  };
  for (const Case& c : cases) {
    const PrintfDirective d = ScanPrintfDirective(c.format);
    EXPECT_EQ(std::string(d.fields, d.fieldsLength), c.fields) << c.format;
    EXPECT_EQ(d.conversion, c.conversion) << c.format;
    EXPECT_EQ(d.Words(), c.words) << c.format;
    EXPECT_STREQ(d.next, c.rest) << c.format;
  }
}

}  // namespace
}  // namespace t7::text
