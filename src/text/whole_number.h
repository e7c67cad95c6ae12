// whole_number.h: a whole number as the tools read it from a command line or a line of text:
// decimal, or "0x" (or "0X") and hex digits; the whole text, with no sign and no blanks.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace t7::text {

inline constexpr int WHOLE_DECIMAL_BASE = 10;
inline constexpr int WHOLE_HEX_BASE = 16;

// ParseWholeNumber: std::errc() with *value set; std::errc::invalid_argument when the text is
// not such a number (empty, a bare "0x", a sign, anything after the digits);
// std::errc::result_out_of_range when it is one that T cannot hold.
template <typename T>
std::errc ParseWholeNumber(std::string_view text, T* value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  if (begin == end) return std::errc::invalid_argument;
  const auto [ptr, ec] =
      std::from_chars(begin, end, *value, hex ? WHOLE_HEX_BASE : WHOLE_DECIMAL_BASE);
  if (ec == std::errc::invalid_argument || ptr != end) return std::errc::invalid_argument;
  return ec;
}

}  // namespace t7::text
