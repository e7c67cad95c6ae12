/*
 * Adds up the variadic words that a format's directives take.
 */
#include "win/format_words.h"

#include "text/printf_directive.h"

namespace t7::win {

std::uint32_t FormatWordCount(const char* format) {
  std::uint32_t count = 0;
  if (format == nullptr) return count;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      ++p;
      continue;
    }
    const text::PrintfDirective directive = text::ScanPrintfDirective(p);
    count += directive.Words();
    // Steps over the whole directive, so "%*d%%" adds 2, then 0.
    p = directive.next;
  }
  return count;
}

}  // namespace t7::win
