// decode_input.cpp: captures, logs and hex, as records.
#include "capture/decode_input.h"

#include <cstdlib>
#include <sstream>

#include "capture/frame_splitter.h"
#include "link/constants.h"
#include "runtime/diag_log.h"

namespace t7::capture {
namespace {

constexpr unsigned NIBBLE_BITS = 4;
constexpr int HEX_DIGIT_BASE = 10;
constexpr double SECONDS_TO_MICROS = 1e6;
constexpr double MAX_LOG_SECONDS = 1e12;
constexpr std::size_t MAX_LOG_LINE = 1 << 20;  // longer lines are not the log's
constexpr char HEX_SEPARATOR[] = " | ";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + HEX_DIGIT_BASE;
  if (c >= 'A' && c <= 'F') return c - 'A' + HEX_DIGIT_BASE;
  return -1;
}

CaptureInterface OneInterface(const std::string& name) {
  CaptureInterface interface;
  interface.linkType = LINKTYPE_T7;
  interface.name = name;
  return interface;
}

// Unquote: the log's printable form of modem text ("...", with \xNN for other bytes) back to
// its bytes.
std::vector<std::uint8_t> Unquote(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (end >= 2 && text.front() == '"' && text.back() == '"') {
    begin = 1;
    --end;
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] == '\\' && i + 3 < end && text[i + 1] == 'x' && HexValue(text[i + 2]) >= 0 &&
        HexValue(text[i + 3]) >= 0) {
      out.push_back(static_cast<std::uint8_t>((HexValue(text[i + 2]) << NIBBLE_BITS) |
                                              HexValue(text[i + 3])));
      i += 3;
    } else {
      out.push_back(static_cast<std::uint8_t>(text[i]));
    }
  }
  return out;
}

// ReadLine: the next line, without its newline; a line longer than MAX_LOG_LINE is skipped whole
// without being held, so no input makes the reader keep more than that.
bool ReadLine(std::istream& in, std::string& line) {
  line.clear();
  bool tooLong = false;
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c == '\n') {
      if (!tooLong) return true;
      tooLong = false;
      line.clear();
      continue;
    }
    if (line.size() == MAX_LOG_LINE) {
      tooLong = true;
      line.clear();
    }
    if (!tooLong) line.push_back(static_cast<char>(c));
  }
  return !line.empty() && !tooLong;
}

}  // namespace

bool LooksLikeCapture(std::istream& in) {
  const int first = in.peek();
  return first == static_cast<int>(BLOCK_SECTION_HEADER & 0xFF);
}

void ReadCapture(std::istream& in, DecodeSource& source, const RecordSink& sink) {
  PcapngReader reader(in);
  CaptureRecord record;
  std::uint64_t copied = 0;
  while (reader.Next(record)) {
    // Copied only when they change: a file of many interfaces and many records stays linear.
    if (reader.interfaceChanges() != copied) {
      source.interfaces = reader.interfaces();
      copied = reader.interfaceChanges();
    }
    sink(record);
  }
  source.interfaces = reader.interfaces();
  source.problem = reader.problem();
  source.truncated = reader.truncated();
}

bool ParseHex(const std::string& text, std::vector<std::uint8_t>& bytes, std::string* error) {
  bytes.clear();
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':' || c == ',' || c == '\t' || c == '\n') {
      if (high >= 0) {
        if (error) *error = "a byte needs two hex digits";
        return false;
      }
      continue;
    }
    const int value = HexValue(c);
    if (value < 0) {
      if (error) *error = std::string("'") + c + "' is not a hex digit";
      return false;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>((high << NIBBLE_BITS) | value));
      high = -1;
    }
  }
  if (high >= 0) {
    if (error) *error = "an odd number of hex digits";
    return false;
  }
  return true;
}

void ReadHex(const std::vector<std::uint8_t>& bytes, DecodeSource& source, const RecordSink& sink) {
  source.interfaces = {OneInterface("hex")};
  FrameSplitter splitter;
  CaptureRecord record;
  const auto emit = [&](const std::uint8_t* b, std::size_t n) {
    record.bytes.assign(b, b + n);
    sink(record);
  };
  splitter.Push(bytes.data(), bytes.size(), emit);
  splitter.Finish(emit);
}

bool ReadDiagLog(std::istream& in, DecodeSource& source, const RecordSink& sink) {
  source.interfaces = {OneInterface("module (diagnostic log)")};
  const std::string sent = runtime::DiagName(DIAG_FRAME_SENT);
  const std::string frameNames[] = {sent, runtime::DiagName(DIAG_FRAME_RECEIVED),
                                    runtime::DiagName(DIAG_BAD_CRC),
                                    runtime::DiagName(DIAG_REFLECTION)};
  const std::string text = runtime::DiagName(DIAG_MODEM_TEXT);
  bool any = false;
  std::string line;
  while (ReadLine(in, line)) {
    std::istringstream fields(line);
    double seconds = 0;
    std::string name;
    // The time is the first field; a NaN fails both comparisons.
    if (!(fields >> seconds >> name) || !(seconds >= 0 && seconds <= MAX_LOG_SECONDS)) continue;
    if (name.rfind("DIAG_", 0) != 0 && name != "HOST") continue;
    any = true;
    CaptureRecord record;
    record.timeUs = static_cast<std::uint64_t>(seconds * SECONDS_TO_MICROS);
    std::string rest;
    std::getline(fields, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    bool frame = false;
    for (const auto& n : frameNames) frame = frame || name == n;
    if (frame) {
      const std::size_t bar = rest.rfind(HEX_SEPARATOR);
      if (bar == std::string::npos) continue;
      if (!ParseHex(rest.substr(bar + sizeof HEX_SEPARATOR - 1), record.bytes, nullptr)) continue;
      // Logged without the final byte: the end byte the frame went with.
      record.bytes.push_back(FRAME_END);
      record.direction = name == sent ? Direction::kOutbound : Direction::kInbound;
      sink(record);
    } else if (name == text) {
      record.bytes = Unquote(rest);
      record.direction = Direction::kInbound;
      sink(record);
    }
  }
  return any;
}

}  // namespace t7::capture
