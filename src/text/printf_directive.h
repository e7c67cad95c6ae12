// printf_directive.h: one directive of a printf-style format, as the host interface's DiagFormat
// takes it: every conversion and every '*' width or precision is one 32-bit word. The Linux host
// renders formats with it, the Windows test host counts the words it passes on. Freestanding.
#pragma once

#include <cstddef>

namespace t7::text {

inline constexpr char PRINTF_FLAGS[] = "-+ #0";
// Length modifiers, the Microsoft "I" (I, I32, I64) among them; every value is one word anyway.
inline constexpr char PRINTF_LENGTHS[] = "hlLqjztI";

struct PrintfDirective {
  const char* fields = nullptr;  // the character after '%'
  std::size_t fieldsLength = 0;  // flags, width and precision (no length modifier)
  unsigned stars = 0;            // '*' widths and precisions: each takes a word
  char conversion = '\0';        // '\0' when the format ends inside the directive
  const char* next = nullptr;    // the character after the directive
  // Words: how many of the variadic words the directive takes ("%%" and an unfinished one none).
  unsigned Words() const { return conversion == '\0' || conversion == '%' ? 0 : stars + 1; }
};

namespace printf_detail {
inline bool IsIn(const char* set, char c) {
  for (; *set != '\0'; ++set) {
    if (*set == c) return true;
  }
  return false;
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
// Field: a width or precision, digits or one '*'.
inline const char* SkipField(const char* p, unsigned& stars) {
  if (*p == '*') {
    ++stars;
    return p + 1;
  }
  while (IsDigit(*p)) ++p;
  return p;
}
}  // namespace printf_detail

// ScanPrintfDirective: the directive whose '%' is at percent: % flags* width? (. precision?)?
// length* conversion, where width and precision are digits or '*'.
inline PrintfDirective ScanPrintfDirective(const char* percent) {
  using printf_detail::IsDigit;
  using printf_detail::IsIn;
  PrintfDirective d;
  const char* p = percent + 1;
  d.fields = p;
  while (*p != '\0' && IsIn(PRINTF_FLAGS, *p)) ++p;
  p = printf_detail::SkipField(p, d.stars);
  if (*p == '.') p = printf_detail::SkipField(p + 1, d.stars);
  d.fieldsLength = static_cast<std::size_t>(p - d.fields);
  while (*p != '\0' && IsIn(PRINTF_LENGTHS, *p)) {
    const bool microsoft = *p == 'I';
    ++p;
    while (microsoft && IsDigit(*p)) ++p;
  }
  d.conversion = *p;
  d.next = *p == '\0' ? p : p + 1;
  return d;
}

}  // namespace t7::text
