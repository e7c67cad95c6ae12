// block_text.cpp: tokens, escapes and hex of the line format.
#include "cli/block_text.h"

#include <cstdio>

#include "text/hex.h"
#include "text/whole_number.h"

namespace t7::cli {
namespace {

// Everything outside this range leaves as an escape, so a newline inside a block cannot end its
// output line.
constexpr char PRINTABLE_FIRST = ' ';
constexpr char PRINTABLE_LAST = '~';
constexpr char ESCAPE = '\\';
constexpr char SEPARATORS[] = " \t";

}  // namespace

bool ParseToken(const std::string& written, std::uint16_t* token) {
  return text::ParseWholeNumber(written, token) == std::errc();
}

std::string FormatToken(std::uint16_t token) {
  // The literal's size counts its terminating null: six characters plus one, enough since 16 bits
  // never need more than four digits.
  char text[sizeof "0xFFFF"];
  std::snprintf(text, sizeof text, "0x%04X", unsigned{token});
  return text;
}

std::string EscapeText(const std::uint8_t* data, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    // Where char is signed, byte 0xE9 turns negative and fails the lower bound; where unsigned, it
    // exceeds the upper. Both ways it gets escaped.
    const char c = static_cast<char>(data[i]);
    // Tested before the printable range, which includes the backslash; otherwise the four data
    // bytes \x41 would read back as the single byte A.
    if (c == ESCAPE) {
      out += "\\\\";
    } else if (c >= PRINTABLE_FIRST && c <= PRINTABLE_LAST) {
      out.push_back(c);
    } else {
      text::AppendHexEscape(out, data[i], text::HexCase::kLower);
    }
  }
  return out;
}

std::vector<std::uint8_t> UnescapeText(const std::string& escaped) {
  std::vector<std::uint8_t> out;
  // Each branch advances by what it consumed.
  for (std::size_t at = 0; at < escaped.size();) {
    std::uint8_t byte = 0;
    if (escaped[at] == ESCAPE && at + 1 < escaped.size() && escaped[at + 1] == ESCAPE) {
      out.push_back(static_cast<std::uint8_t>(ESCAPE));
      at += 2;
    } else if (text::ReadHexEscape(escaped, at, &byte)) {
      out.push_back(byte);
      at += text::HEX_ESCAPE_LENGTH;
    } else {
      out.push_back(static_cast<std::uint8_t>(escaped[at]));
      ++at;
    }
  }
  return out;
}

std::string HexText(const std::uint8_t* data, std::size_t length) {
  return text::HexString(data, length, text::HexCase::kLower);
}

void SplitLine(const std::string& line, std::string* token, std::string* data) {
  // Only one separator is dropped: "1  hi" gives the data " hi".
  const auto separator = line.find_first_of(SEPARATORS);
  *token = line.substr(0, separator);
  *data = separator == std::string::npos ? std::string() : line.substr(separator + 1);
}

}  // namespace t7::cli
