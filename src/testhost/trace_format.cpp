/*
 * Turns blocks, texts and numbers into the strings that trace lines are built from, with
 * FormatCText finding its length and leaving the quoting to FormatText.
 */
#include "testhost/trace_format.h"

#include "text/hex.h"
#include "text/log_escape.h"

namespace t7::testhost {

std::string FormatHex(const void* block, std::size_t length) {
  std::string out = "hex:";
  if (block == nullptr) return out;
  const auto* bytes = static_cast<const unsigned char*>(block);
  return out + text::HexString(bytes, length, text::HexCase::kLower);
}

std::string FormatText(std::string_view text) {
  return "\"" + text::EscapeBytes(text, "\"") + "\"";
}

std::string FormatCText(const char* text, std::size_t limit) {
  if (text == nullptr) return "null";
  // The limit is tested before the byte is read: abcdef with limit 4 gives "abcd".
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
