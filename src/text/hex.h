// hex.h: bytes as hex digits and back, for every tool that shows or reads bytes: the diagnostic
// log, the trace of the host double, the scenario scripts, the line format of t7 connect, the
// records of t7 db, and t7 decode. Each keeps its own case and separators; the digits, the
// \xNN escape and the pairing of digits into bytes are written here only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/hex_digits.h"

namespace t7::text {

inline constexpr int HEX_DIGIT_TEN = 10;  // the value of 'a' and 'A'
inline constexpr char HEX_ESCAPE[] = "\\x";
inline constexpr std::size_t HEX_ESCAPE_LENGTH = 4;  // \xNN

// AppendHexByte: the byte's two digits.
inline void AppendHexByte(std::string& out, std::uint8_t byte, HexCase hexCase) {
  out.push_back(HighHexDigit(byte, hexCase));
  out.push_back(LowHexDigit(byte, hexCase));
}

// HexString: two digits a byte, with separator between bytes ("5A 19 70" or "5a1970").
inline std::string HexString(const std::uint8_t* bytes, std::size_t count, HexCase hexCase,
                             std::string_view separator = {}) {
  std::string out;
  out.reserve(count * (2 + separator.size()));
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += separator;
    AppendHexByte(out, bytes[i], hexCase);
  }
  return out;
}

// AppendHexEscape: \xNN for a byte that a text cannot show as it is.
inline void AppendHexEscape(std::string& out, std::uint8_t byte, HexCase hexCase) {
  out += HEX_ESCAPE;
  AppendHexByte(out, byte, hexCase);
}

// HexDigitValue: 0 to 15 for a hex digit of either case, -1 for anything else.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + HEX_DIGIT_TEN;
  if (c >= 'A' && c <= 'F') return c - 'A' + HEX_DIGIT_TEN;
  return -1;
}

// ParseHexByte: the byte of two hex digits; false, with byte untouched, unless both are digits.
inline bool ParseHexByte(char high, char low, std::uint8_t* byte) {
  const int h = HexDigitValue(high);
  const int l = HexDigitValue(low);
  if (h < 0 || l < 0) return false;
  *byte = static_cast<std::uint8_t>((h << HEX_NIBBLE_BITS) | l);
  return true;
}

// ReadHexEscape: whether text holds \xNN at offset at, all four characters within text.
inline bool ReadHexEscape(std::string_view text, std::size_t at, std::uint8_t* byte) {
  return at + HEX_ESCAPE_LENGTH <= text.size() && text[at] == HEX_ESCAPE[0] &&
         text[at + 1] == HEX_ESCAPE[1] && ParseHexByte(text[at + 2], text[at + 3], byte);
}

enum class HexParse {
  kOk,
  kSplitByte,  // a separator between the two digits of a byte
  kNotDigit,   // a character that is neither a digit nor a separator (at *where)
  kOddDigits,  // the text ends after the first digit of a byte
};

// ParseHexBytes: pairs of digits, each pair a byte, with any of separators (or none) between the
// pairs; bytes holds what was read, and on kNotDigit where (when given) the offending offset.
inline HexParse ParseHexBytes(std::string_view text, std::string_view separators,
                              std::vector<std::uint8_t>& bytes, std::size_t* where = nullptr) {
  bytes.clear();
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (separators.find(c) != std::string_view::npos) {
      if (high >= 0) return HexParse::kSplitByte;
      continue;
    }
    const int value = HexDigitValue(c);
    if (value < 0) {
      if (where != nullptr) *where = i;
      return HexParse::kNotDigit;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>((high << HEX_NIBBLE_BITS) | value));
      high = -1;
    }
  }
  return high >= 0 ? HexParse::kOddDigits : HexParse::kOk;
}

}  // namespace t7::text
