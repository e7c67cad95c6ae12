// block_text.h: the line format of `t7 connect`: "TOKEN DATA", one block a line, read and
// written the same way so that output can be fed back in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace t7::cli {

// ParseToken: "0x" and hex digits, or decimal; 0 to 65535. Nothing else: four bare digits are
// decimal, not hex.
bool ParseToken(const std::string& text, std::uint16_t* token);
// FormatToken: "0x" and four hex digits, as ParseToken reads it back.
std::string FormatToken(std::uint16_t token);

// EscapeText: printable ASCII as it is; the backslash as "\\"; every other byte as "\xNN".
std::string EscapeText(const std::uint8_t* data, std::size_t length);
// UnescapeText: the inverse; a backslash that starts neither escape stands for itself.
std::vector<std::uint8_t> UnescapeText(const std::string& text);
// HexText: two lower-case hex digits a byte.
std::string HexText(const std::uint8_t* data, std::size_t length);

// SplitLine: the token before the first space or tab, the data after it ("" when none).
void SplitLine(const std::string& line, std::string* token, std::string* data);

}  // namespace t7::cli
