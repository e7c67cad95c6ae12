// hex_digits.h: the digits of a byte in hex, for the texts that need no C++ runtime as for those
// that build std::string (hex.h). Freestanding.
#pragma once

#include <cstdint>

namespace t7::text {

enum class HexCase { kLower, kUpper };

inline constexpr unsigned HEX_NIBBLE_BITS = 4;
inline constexpr unsigned HEX_NIBBLE_MASK = 0xF;

// HexDigit: the digit of a nibble (0 to 15) in the case asked for.
inline char HexDigit(unsigned nibble, HexCase hexCase) {
  const char* digits = hexCase == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  return digits[nibble & HEX_NIBBLE_MASK];
}
inline char HighHexDigit(std::uint8_t byte, HexCase hexCase) {
  return HexDigit(byte >> HEX_NIBBLE_BITS, hexCase);
}
inline char LowHexDigit(std::uint8_t byte, HexCase hexCase) {
  return HexDigit(byte, hexCase);
}

}  // namespace t7::text
