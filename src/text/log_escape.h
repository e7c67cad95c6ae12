// log_escape.h: text from outside (a backend, a client, a modem, a peer's INIT) made safe for a
// log line: it can neither end the line, nor move the terminal's cursor, nor be cut short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/hex.h"

namespace t7::text {

inline constexpr char LOG_PRINTABLE_FIRST = ' ';
inline constexpr char LOG_PRINTABLE_LAST = '~';  // 0x7f (DEL) and above are escaped
inline constexpr char LOG_ESCAPE = '\\';

// EscapeForLog: printable ASCII as it is; a backslash doubled (so that an escape in the text
// cannot pass for one of ours); \n, \r and \t as C writes them; every other byte (NUL, ESC, DEL,
// and each byte of UTF-8 or of anything else above 0x7e) as \xNN.
inline std::string EscapeForLog(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    switch (c) {
      case LOG_ESCAPE:
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= LOG_PRINTABLE_FIRST && c <= LOG_PRINTABLE_LAST) {
          out.push_back(c);
        } else {
          AppendHexEscape(out, static_cast<std::uint8_t>(c), HexCase::kLower);
        }
    }
  }
  return out;
}

}  // namespace t7::text
