#include "win/format_words.h"

#include <cstring>

namespace t7::win {
namespace {

// Characters that may stand between '%' and the conversion letter.
constexpr char FORMAT_MODIFIERS[] = "0123456789-+ #.*hlLqjztI";

bool IsModifier(char c) {
  return c != '\0' && std::strchr(FORMAT_MODIFIERS, c) != nullptr;
}

}  // namespace

std::uint32_t FormatWordCount(const char* format) {
  std::uint32_t count = 0;
  if (format == nullptr) return count;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    for (; IsModifier(*p); ++p) {
      if (*p == '*') ++count;
    }
    if (*p == '\0') break;  // a lone '%' at the end takes nothing
    ++count;
  }
  return count;
}

}  // namespace t7::win
