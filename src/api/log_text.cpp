// log_text.cpp: log entries as text, with the runtime log's decoders.
#include "api/log_text.h"

#include <vector>

#include "runtime/diag_log.h"

namespace t7::api {
namespace {

// Turns the parts of one log entry into a line of text. Header and detail are joined into a single
// run of bytes, and the entry's code then picks how that run is shown.
constexpr char PRINTABLE_FIRST = ' ';
constexpr char PRINTABLE_LAST = '~';
constexpr char NOT_PRINTABLE = '.';

bool IsFrameCode(std::uint32_t code) {
  return code == DIAG_FRAME_SENT || code == DIAG_FRAME_RECEIVED || code == DIAG_BAD_CRC ||
         code == DIAG_REFLECTION;
}

}  // namespace

std::string DetailText(std::uint32_t code, const void* header, std::uint32_t headerLength,
                       const void* detail, std::uint32_t detailLength) {
  std::vector<std::uint8_t> bytes;
  // A null part is skipped whatever its length says. With both null the run is empty, so modem
  // text comes out as just the two quotes.
  if (header != nullptr) {
    const auto* h = static_cast<const std::uint8_t*>(header);
    bytes.insert(bytes.end(), h, h + headerLength);
  }
  if (detail != nullptr) {
    const auto* d = static_cast<const std::uint8_t*>(detail);
    bytes.insert(bytes.end(), d, d + detailLength);
  }
  if (IsFrameCode(code)) {
    return runtime::DescribeFrame(bytes.data(), bytes.size()) + " | " +
           runtime::Hex(bytes.data(), bytes.size());
  }
  if (code != DIAG_MODEM_TEXT) return runtime::Hex(bytes.data(), bytes.size());
  std::string text = "\"";
  for (const std::uint8_t byte : bytes) {
    const auto c = static_cast<char>(byte);
    // The bytes 4F 4B 0D become "OK.". Bytes from 0x80 up turn into dots whether char is signed or
    // not.
    text.push_back(c >= PRINTABLE_FIRST && c <= PRINTABLE_LAST ? c : NOT_PRINTABLE);
  }
  return text + "\"";
}

std::string FormattedText(const char* format, std::uint32_t argc, const HostWord* args) {
  return runtime::FormatHostText(format, argc, args);
}

}  // namespace t7::api
