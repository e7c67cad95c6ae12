// describe_string.h: the descriptions as std::string, for the tools (the runtime's log, the
// decoder, the CLI); the library writes into buffers of its own instead. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "describe/frame_description.h"
#include "describe/host_text.h"
#include "describe/text_buffer.h"

namespace t7::describe {

// Written: the text that put writes into a TextBuffer, whatever its length.
template <typename Put>
std::string Written(const Put& put) {
  constexpr std::size_t FIRST_ROOM = 1024;  // a DATA frame in hex fits: most texts take one pass
  char first[FIRST_ROOM];
  TextBuffer buffer(first, sizeof first);
  put(buffer);
  if (buffer.Length() < sizeof first) return std::string(first, buffer.Length());
  std::string out(buffer.Length(), '\0');
  TextBuffer whole(out.data(), out.size() + 1);  // the string's own zero takes the buffer's
  put(whole);
  return out;
}

inline std::string DiagName(std::uint32_t code) {
  return Written([&](TextBuffer& out) { PutDiagName(out, code); });
}
inline std::string FrameTypeName(std::uint8_t typeByte) {
  return Written([&](TextBuffer& out) { PutFrameTypeName(out, typeByte); });
}
inline std::string NakReasonText(std::uint8_t reason) {
  return Written([&](TextBuffer& out) { PutNakReasonText(out, reason); });
}
inline std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  return Written([&](TextBuffer& out) { PutHex(out, bytes, count); });
}
inline std::string DescribeFrame(const std::uint8_t* bytes, std::size_t count) {
  return Written([&](TextBuffer& out) { PutFrameDescription(out, bytes, count); });
}
inline std::string DescribeDetail(std::uint32_t code, const void* header,
                                  std::uint32_t headerLength, const void* detail,
                                  std::uint32_t detailLength) {
  return Written(
      [&](TextBuffer& out) { PutDetail(out, code, header, headerLength, detail, detailLength); });
}
inline std::string FormatHostText(const char* format, std::uint32_t argc, const HostWord* args) {
  return Written([&](TextBuffer& out) { PutHostText(out, format, argc, args); });
}
inline std::string Printable(const char* text) {
  return Written([&](TextBuffer& out) { PutPrintable(out, text); });
}

}  // namespace t7::describe
