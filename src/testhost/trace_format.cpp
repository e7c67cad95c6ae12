#include "testhost/trace_format.h"

namespace t7::testhost {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr unsigned char PRINTABLE_FIRST = 0x20;
constexpr unsigned char PRINTABLE_LAST = 0x7E;

void AppendHexByte(std::string& out, unsigned char byte) {
  out += HEX_DIGITS[byte >> 4];
  out += HEX_DIGITS[byte & 0x0F];
}

}  // namespace

std::string FormatHex(const void* block, std::size_t length) {
  std::string out = "hex:";
  if (block == nullptr) return out;
  const auto* bytes = static_cast<const unsigned char*>(block);
  out.reserve(out.size() + 2 * length);
  for (std::size_t i = 0; i < length; ++i) AppendHexByte(out, bytes[i]);
  return out;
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
          out += "\\x";
          AppendHexByte(out, byte);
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
