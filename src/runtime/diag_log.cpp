// diag_log.cpp: names, frame summaries, the host's printf-style formatting, the log's lines and
// the link counters.
#include "runtime/diag_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <sstream>
#include <vector>

#include "link/frame.h"
#include "text/hex.h"
#include "text/printf_directive.h"

namespace t7::runtime {
namespace {

struct Named {
  std::uint32_t code;
  const char* name;
};

constexpr Named DIAG_NAMES[] = {
    {DIAG_NOTE, "DIAG_NOTE"},
    {DIAG_DRIVER_ERROR, "DIAG_DRIVER_ERROR"},
    {DIAG_TERMINATION, "DIAG_TERMINATION"},
    {DIAG_TRACE, "DIAG_TRACE"},
    {DIAG_REFLECTION, "DIAG_REFLECTION"},
    {DIAG_BAD_CRC, "DIAG_BAD_CRC"},
    {DIAG_FRAME_RECEIVED, "DIAG_FRAME_RECEIVED"},
    {DIAG_FRAME_SENT, "DIAG_FRAME_SENT"},
    {DIAG_MODEM_TEXT, "DIAG_MODEM_TEXT"},
};

constexpr Named FRAME_NAMES[] = {
    {FRAME_DATA, "DATA"},
    {FRAME_INIT, "INIT"},
    {FRAME_ACK, "ACK"},
    {FRAME_NAK, "NAK"},
    {FRAME_HEARTBEAT, "HEARTBEAT"},
    {FRAME_GAME, "GAME"},
    {FRAME_LINK_CONTROL, "LINK_CONTROL"},
    {FRAME_IGNORED, "IGNORED"},
};

constexpr std::uint8_t TYPE_MASK = 0x7F;
constexpr double MS_PER_SECOND = 1000.0;
constexpr char HOST_NAME[] = "HOST";
constexpr char MISSING_VALUE[] = "?";
// Room for the flags, width and precision of a directive that is rendered; a longer one is shown
// as written.
constexpr std::size_t DIRECTIVE_MAX = 32;
constexpr std::size_t NUMBER_MAX = 128;

bool IsFrameCode(std::uint32_t code) {
  return code == DIAG_FRAME_SENT || code == DIAG_FRAME_RECEIVED || code == DIAG_BAD_CRC ||
         code == DIAG_REFLECTION;
}

std::string Printable(const char* chars) {
  std::string out;
  for (const char* p = chars; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= ' ' && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      text::AppendHexEscape(out, c, text::HexCase::kUpper);
    }
  }
  return out;
}

std::string PrintableBytes(const std::uint8_t* bytes, std::size_t count) {
  return Printable(std::string(reinterpret_cast<const char*>(bytes), count).c_str());
}

}  // namespace

std::string DiagName(std::uint32_t code) {
  for (const auto& entry : DIAG_NAMES) {
    if (entry.code == code) return entry.name;
  }
  return "DIAG_" + std::to_string(code);
}

std::string FrameTypeName(std::uint8_t type) {
  const auto code = static_cast<std::uint8_t>(type & TYPE_MASK);
  for (const auto& entry : FRAME_NAMES) {
    if (entry.code == code) return entry.name;
  }
  char name[sizeof "TYPE_0xNN"];
  std::snprintf(name, sizeof name, "TYPE_0x%02X", static_cast<unsigned>(code));
  return name;
}

std::string NakReasonName(std::uint8_t reason) {
  switch (reason) {
    case NAK_BAD_CRC:
      return "bad CRC";
    case NAK_OUT_OF_SEQUENCE:
      return "out of sequence";
    case NAK_TOO_LONG:
      return "too long";
    case NAK_FRAME_TIMEOUT:
      return "frame timeout";
    default:
      return "reason " + std::to_string(reason);
  }
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  return text::HexString(bytes, count, text::HexCase::kUpper, " ");
}

std::string DescribeFrame(const std::uint8_t* bytes, std::size_t count) {
  if (count <= OFFSET_TYPE) return "short frame (" + std::to_string(count) + " bytes)";
  // The return frame is written as fixed bytes: its CRC and length fields hold no CRC or length.
  if ((count == RETURN_FRAME_LENGTH || count + 1 == RETURN_FRAME_LENGTH) &&
      std::equal(bytes, bytes + count, RETURN_FRAME)) {
    return "RETURN_FRAME (the fixed 10 bytes of a return from a game)";
  }
  const std::uint16_t length = ReadBigEndian16(bytes + OFFSET_LENGTH);
  std::ostringstream out;
  out << FrameTypeName(bytes[OFFSET_TYPE]);
  if ((bytes[OFFSET_TYPE] & DIRECTION_BIT) == 0) out << " (from service)";
  out << " seq=" << unsigned{bytes[OFFSET_SEQ]} << " ack=" << unsigned{bytes[OFFSET_ACK]}
      << " len=" << length
      << " payload=" << (length >= MIN_LENGTH_FIELD ? length - MIN_LENGTH_FIELD : 0);
  const auto type = static_cast<std::uint8_t>(bytes[OFFSET_TYPE] & TYPE_MASK);
  if (type == FRAME_DATA && count >= OFFSET_DATA) {
    char token[sizeof " token=0xNNNN"];
    std::snprintf(
        token, sizeof token, " token=0x%04X",
        static_cast<unsigned>(bytes[OFFSET_PAYLOAD] | (bytes[OFFSET_PAYLOAD + 1] << BYTE_BITS)));
    out << token;
  } else if (type == FRAME_NAK && count > OFFSET_PAYLOAD) {
    out << " reason=" << unsigned{bytes[OFFSET_PAYLOAD]} << " ("
        << NakReasonName(bytes[OFFSET_PAYLOAD]) << ")";
  } else if (type == FRAME_LINK_CONTROL && count > OFFSET_PAYLOAD) {
    out << " subcode=" << unsigned{bytes[OFFSET_PAYLOAD]};
  }
  return out.str();
}

std::string DescribeDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                           const void* detail, std::uint32_t detailLength) {
  std::vector<std::uint8_t> bytes;
  if (header != nullptr) {
    const auto* h = static_cast<const std::uint8_t*>(header);
    bytes.insert(bytes.end(), h, h + headerLength);
  }
  if (detail != nullptr) {
    const auto* d = static_cast<const std::uint8_t*>(detail);
    bytes.insert(bytes.end(), d, d + detailLength);
  }
  if (IsFrameCode(code)) {
    return DescribeFrame(bytes.data(), bytes.size()) + " | " + Hex(bytes.data(), bytes.size());
  }
  if (code == DIAG_MODEM_TEXT) return "\"" + PrintableBytes(bytes.data(), bytes.size()) + "\"";
  return Hex(bytes.data(), bytes.size());
}

std::string FormatHostText(const char* format, std::uint32_t argc, const HostWord* args) {
  if (format == nullptr) return {};
  std::string out;
  std::uint32_t next = 0;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const text::PrintfDirective d = text::ScanPrintfDirective(p);
    p = d.next;
    // Flags, width and precision are kept, length modifiers dropped (every value is one word).
    const std::string directive = "%" + std::string(d.fields, d.fieldsLength);
    if (d.conversion == '\0') {
      out += directive;
      break;
    }
    if (d.conversion == '%') {
      out.push_back('%');
      continue;
    }
    // Shown as written, but its words are passed over as the module counted them, so that the
    // values after it stay in their places.
    if (d.stars != 0 || d.fieldsLength >= DIRECTIVE_MAX ||
        std::strchr("diuxXcs", d.conversion) == nullptr) {
      out += directive;
      out.push_back(d.conversion);
      next += d.Words();
      continue;
    }
    if (next >= argc || args == nullptr) {
      out += MISSING_VALUE;
      continue;
    }
    const HostWord value = args[next++];
    char number[NUMBER_MAX];
    if (d.conversion == 's') {
      const char* text = reinterpret_cast<const char*>(value);
      out += text != nullptr ? Printable(text) : "(null)";
      continue;
    }
    // Values are 32-bit on the module's platform.
    const auto word = static_cast<std::uint32_t>(value);
    switch (d.conversion) {
      case 'd':
      case 'i':
        std::snprintf(number, sizeof number, (directive + PRId32).c_str(),
                      static_cast<std::int32_t>(word));
        break;
      case 'u':
        std::snprintf(number, sizeof number, (directive + PRIu32).c_str(), word);
        break;
      case 'x':
        std::snprintf(number, sizeof number, (directive + PRIx32).c_str(), word);
        break;
      case 'X':
        std::snprintf(number, sizeof number, (directive + PRIX32).c_str(), word);
        break;
      default:  // 'c'
        std::snprintf(number, sizeof number, (directive + "c").c_str(),
                      static_cast<int>(word & LOW_BYTE_MASK));
        break;
    }
    out += number;
  }
  return out;
}

DiagLog::DiagLog(const EventLoop& loop) : loop_(loop), start_(loop.Now()) {}

DiagLog::~DiagLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool DiagLog::OpenFile(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot open log " + path + ": " + std::strerror(errno);
    return false;
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  return true;
}

bool DiagLog::Take() {
  ++entries_;
  return file_ != nullptr || toStderr_ || sink_;
}

void DiagLog::Write(const std::string& name, const std::string& text) {
  char time[sizeof "1234567890.123"];
  std::snprintf(time, sizeof time, "%10.3f",
                static_cast<double>(loop_.Now() - start_) / MS_PER_SECOND);
  std::string line = std::string(time) + " " + name;
  if (!text.empty()) line += " " + text;
  if (file_ != nullptr) {
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }
  if (toStderr_) {
    if (beforeStderr_) beforeStderr_();
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (sink_) sink_(line);
}

void DiagLog::String(std::uint32_t cls, const char* text) {
  if (!Take()) return;
  Write(DiagName(cls), text != nullptr ? Printable(text) : std::string());
}

void DiagLog::Event(std::uint32_t code, const void* block, std::uint32_t length) {
  Detail(code, block, length, nullptr, 0);
}

void DiagLog::Detail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                     const void* detail, std::uint32_t detailLength) {
  if (!Take()) return;
  Write(DiagName(code), DescribeDetail(code, header, headerLength, detail, detailLength));
}

void DiagLog::Format(std::uint32_t context, const char* format, std::uint32_t argc,
                     const HostWord* args) {
  if (!Take()) return;
  char prefix[sizeof "[context 0x12345678]"];
  std::snprintf(prefix, sizeof prefix, "[context 0x%" PRIX32 "]", context);
  Write("DIAG_FORMAT",
        std::string(prefix) + " " + Printable(FormatHostText(format, argc, args).c_str()));
}

void DiagLog::Host(const std::string& text) {
  if (!Take()) return;
  Write(HOST_NAME, Printable(text.c_str()));
}

void LinkCounters::NoteWritten(const std::uint8_t* bytes, std::size_t count) {
  bytesWritten += count;
  if (count <= OFFSET_TYPE || bytes[0] != FRAME_START) return;
  const auto type = static_cast<std::uint8_t>(bytes[OFFSET_TYPE] & TYPE_MASK);
  auto& tally = sent[type];
  ++tally.frames;
  tally.bytes += count;
  ++sentTotal.frames;
  sentTotal.bytes += count;
  const std::uint8_t seq = bytes[OFFSET_SEQ];
  if (type == FRAME_DATA) {
    // New DATA frames take the next number after the module's txSeq; any other is a repeat.
    if (seq == NextSeq(txSeq_)) {
      txSeq_ = seq;
    } else {
      ++retransmissions;
    }
  } else {
    txSeq_ = seq;
    if (type == FRAME_NAK && count > OFFSET_PAYLOAD) ++naksSent[bytes[OFFSET_PAYLOAD]];
  }
}

void LinkCounters::NoteEvent(std::uint32_t code, const std::uint8_t* bytes, std::size_t count) {
  switch (code) {
    case DIAG_FRAME_RECEIVED: {
      if (count <= OFFSET_TYPE) return;
      const auto type = static_cast<std::uint8_t>(bytes[OFFSET_TYPE] & TYPE_MASK);
      auto& tally = received[type];
      ++tally.frames;
      tally.bytes += count + 1;  // logged without its final byte
      ++receivedTotal.frames;
      receivedTotal.bytes += count + 1;
      if (type == FRAME_NAK && count > OFFSET_PAYLOAD) ++naksReceived[bytes[OFFSET_PAYLOAD]];
      return;
    }
    case DIAG_BAD_CRC:
      ++crcFailures;
      return;
    case DIAG_REFLECTION:
      ++reflections;
      return;
    case DIAG_MODEM_TEXT:
      ++modemTextLines;
      return;
    default:
      return;
  }
}

std::string LinkCounters::Summary() const {
  std::ostringstream out;
  auto tallies = [&out](const char* title, const FrameTally& total,
                        const std::map<std::uint8_t, FrameTally>& byType) {
    out << title << ": " << total.frames << " frames, " << total.bytes << " bytes";
    for (const auto& [type, tally] : byType) {
      out << "; " << FrameTypeName(type) << " " << tally.frames << " (" << tally.bytes << " B)";
    }
    out << "\n";
  };
  auto reasons = [&out](const char* title, const std::map<std::uint8_t, std::uint64_t>& naks) {
    out << title << ":";
    if (naks.empty()) out << " none";
    bool first = true;
    for (const auto& [reason, n] : naks) {
      out << (first ? " " : ", ") << NakReasonName(reason) << " " << n;
      first = false;
    }
    out << "\n";
  };
  tallies("sent", sentTotal, sent);
  tallies("received", receivedTotal, received);
  out << "channel: " << bytesWritten << " bytes written, " << bytesRead << " bytes read, "
      << inputDropped << " dropped unread\n";
  out << "retransmissions: " << retransmissions << "\n";
  reasons("NAKs sent", naksSent);
  reasons("NAKs received", naksReceived);
  out << "CRC failures: " << crcFailures << ", reflections: " << reflections
      << ", modem text lines: " << modemTextLines << ", writes refused: " << writesRefused << "\n";
  return out.str();
}

}  // namespace t7::runtime
