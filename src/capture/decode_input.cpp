// decode_input.cpp: captures, logs and hex, as records.
#include "capture/decode_input.h"

#include <cstdlib>
#include <sstream>

#include "capture/frame_splitter.h"
#include "describe/describe_string.h"
#include "link/constants.h"
#include "text/hex.h"

namespace t7::capture {
namespace {

constexpr double SECONDS_TO_MICROS = 1e6;
constexpr double MAX_LOG_SECONDS = 1e12;
constexpr std::size_t MAX_LOG_LINE = 1 << 20;  // longer lines are not the log's
constexpr char HEX_SEPARATOR[] = " | ";
constexpr char HEX_SEPARATORS[] = " :,\t\n";  // between the bytes of hex:BYTES

CaptureInterface OneInterface(const std::string& name) {
  CaptureInterface interface;
  interface.linkType = LINKTYPE_T7;
  interface.name = name;
  return interface;
}

// Unquote: the log's printable form of modem text ("...", with \xNN for other bytes) back to
// its bytes.
std::vector<std::uint8_t> Unquote(const std::string& quoted) {
  std::vector<std::uint8_t> out;
  std::string_view inner(quoted);
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
    inner = inner.substr(1, inner.size() - 2);
  }
  for (std::size_t i = 0; i < inner.size();) {
    std::uint8_t byte = 0;
    if (text::ReadHexEscape(inner, i, &byte)) {
      out.push_back(byte);
      i += text::HEX_ESCAPE_LENGTH;
    } else {
      out.push_back(static_cast<std::uint8_t>(inner[i]));
      ++i;
    }
  }
  return out;
}

enum class LineRead { kLine, kTooLong, kEnd };

// ReadLine: the next line, without its newline. kTooLong: the line goes on beyond MAX_LOG_LINE;
// line holds its start and the rest is not read yet. *consumed counts the bytes taken.
LineRead ReadLine(std::istream& in, std::string& line, std::uint64_t* consumed) {
  line.clear();
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    ++*consumed;
    if (c == '\n') return LineRead::kLine;
    line.push_back(static_cast<char>(c));
    if (line.size() == MAX_LOG_LINE) return LineRead::kTooLong;
  }
  return line.empty() ? LineRead::kEnd : LineRead::kLine;
}

// SkipLine: the rest of a line, to its newline, without keeping it.
void SkipLine(std::istream& in, std::uint64_t* consumed) {
  for (int c = in.get(); c != std::char_traits<char>::eof() && c != '\n'; c = in.get()) {
    ++*consumed;
  }
  ++*consumed;
}

// LogFields: a log line's time and name, the rest left in fields; false for any other line.
bool LogFields(std::istringstream& fields, double* seconds, std::string* name) {
  // The time is the first field; a NaN fails both comparisons.
  if (!(fields >> *seconds >> *name) || !(*seconds >= 0 && *seconds <= MAX_LOG_SECONDS)) {
    return false;
  }
  return name->rfind("DIAG_", 0) == 0 || *name == "HOST";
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

bool ParseHex(const std::string& digits, std::vector<std::uint8_t>& bytes, std::string* error) {
  std::size_t where = 0;
  const text::HexParse result = text::ParseHexBytes(digits, HEX_SEPARATORS, bytes, &where);
  if (error != nullptr) {
    switch (result) {
      case text::HexParse::kOk:
        break;
      case text::HexParse::kSplitByte:
        *error = "a byte needs two hex digits";
        break;
      case text::HexParse::kNotDigit:
        *error = std::string("'") + digits[where] + "' is not a hex digit";
        break;
      case text::HexParse::kOddDigits:
        *error = "an odd number of hex digits";
        break;
    }
  }
  return result == text::HexParse::kOk;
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
  const std::string sent = describe::DiagName(DIAG_FRAME_SENT);
  const std::string frameNames[] = {sent, describe::DiagName(DIAG_FRAME_RECEIVED),
                                    describe::DiagName(DIAG_BAD_CRC),
                                    describe::DiagName(DIAG_REFLECTION)};
  const std::string text = describe::DiagName(DIAG_MODEM_TEXT);
  bool any = false;
  std::string line;
  std::uint64_t consumed = 0;
  for (LineRead read; (read = ReadLine(in, line, &consumed)) != LineRead::kEnd;) {
    std::istringstream fields(line);
    double seconds = 0;
    std::string name;
    const bool logLine = LogFields(fields, &seconds, &name);
    if (read == LineRead::kTooLong) {
      // A log's own long line (modem text without end) is skipped; a long run of bytes that
      // does not start as a log line (/dev/zero) is no log, and reading stops.
      if (!logLine) {
        source.problem = "more than " + std::to_string(MAX_LOG_LINE) +
                         " bytes without a newline after byte " +
                         std::to_string(consumed - line.size()) + ", which no log writes";
        return any;
      }
      SkipLine(in, &consumed);
      any = true;
      continue;
    }
    if (!logLine) {
      // An input that shows no log line early is not a log, however long it goes on.
      if (!any && consumed > MAX_LOG_LINE) {
        source.problem =
            "no line of a diagnostic log in its first " + std::to_string(MAX_LOG_LINE) + " bytes";
        return false;
      }
      continue;
    }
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
