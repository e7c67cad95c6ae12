#include "testhost/trace_format.h"

#include "text/hex.h"

namespace t7::testhost {

namespace {

constexpr unsigned char PRINTABLE_FIRST = 0x20;
constexpr unsigned char PRINTABLE_LAST = 0x7E;

}  // namespace

std::string FormatHex(const void* block, std::size_t length) {
  std::string out = "hex:";
  if (block == nullptr) return out;
  const auto* bytes = static_cast<const unsigned char*>(block);
  return out + text::HexString(bytes, length, text::HexCase::kLower);
}

std::string FormatText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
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
        if (byte >= PRINTABLE_FIRST && byte <= PRINTABLE_LAST) {
          out += c;
        } else {
          text::AppendHexEscape(out, byte, text::HexCase::kLower);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatCText(const char* text, std::size_t limit) {
  if (text == nullptr) return "null";
  std::size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return FormatText(std::string_view(text, length));
}

std::string FormatSigned(std::int32_t value) {
  return std::to_string(value);
}
std::string FormatUnsigned(std::uint32_t value) {
  return std::to_string(value);
}

}  // namespace t7::testhost
