// log_escape.h: C-style escapes of bytes, and with them text from outside (a backend, a client,
// a modem, a peer's INIT) made safe for a log line: it can neither end the line, nor move the
// terminal's cursor, nor be cut short. The host double's trace writes its texts the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/hex.h"

namespace t7::text {

inline constexpr char LOG_PRINTABLE_FIRST = ' ';
inline constexpr char LOG_PRINTABLE_LAST = '~';  // 0x7f (DEL) and above are escaped
inline constexpr char LOG_ESCAPE = '\\';

// EscapeBytes: printable ASCII as it is, but a backslash and every character of alsoEscaped
// behind a backslash; \n, \r and \t as C writes them; every other byte (NUL, ESC, DEL, and each
// byte of UTF-8 or of anything else above 0x7e) as \xNN.
inline std::string EscapeBytes(std::string_view raw, std::string_view alsoEscaped = {}) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    switch (c) {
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
        if (c == LOG_ESCAPE || alsoEscaped.find(c) != std::string_view::npos) {
          out.push_back(LOG_ESCAPE);
          out.push_back(c);
        } else if (c >= LOG_PRINTABLE_FIRST && c <= LOG_PRINTABLE_LAST) {
          out.push_back(c);
        } else {
          AppendHexEscape(out, static_cast<std::uint8_t>(c), HexCase::kLower);
        }
    }
  }
  return out;
}

// EscapeForLog: outside text for a log line (a backslash doubled, so that an escape in the
// text cannot pass for one of ours).
inline std::string EscapeForLog(std::string_view raw) {
  return EscapeBytes(raw);
}

}  // namespace t7::text
