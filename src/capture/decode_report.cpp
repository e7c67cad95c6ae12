// decode_report.cpp: the lines, the JSON objects and the counts of `t7 decode`.
#include "capture/decode_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "describe/describe_string.h"
#include "link/frame.h"
#include "text/json_dump.h"
#include "text/plural.h"

namespace t7::capture {
namespace {

using nlohmann::json;

// Turns captured records into text lines or JSON objects, or into totals per stream. Add decodes a
// record, counts it under its interface and direction, and then prints it unless only statistics
// were asked for. Finish prints those totals, so it belongs after the last Add. Counting depends
// on record order, because each stream remembers the last DATA number it saw.
constexpr double MICROS = 1e6;
constexpr int JSON_INDENT = 2;

// Interface names can come from the capture file, so they pass through the same Printable as modem
// text before they reach a line.
std::string PrintableText(const std::string& text) {
  return Printable(std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string Hex16(std::uint16_t value) {
  // The sizeof counts six characters and the terminating zero; 0x1F comes out as 0x001F.
  char text[sizeof "0xNNNN"];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

// SeqBehind: how far seq lies behind last in the cycle of sequence numbers (0: the same).
std::int32_t SeqBehind(std::uint8_t last, std::uint8_t seq) {
  // C++ keeps the sign of a negative remainder, hence the added cycle. With last 20, seq 18 gives
  // 2, while seq 22 gives -2 and so SEQ_CYCLE - 2: a number ahead looks far behind.
  return ((static_cast<std::int32_t>(last) - seq) % SEQ_CYCLE + SEQ_CYCLE) % SEQ_CYCLE;
}

bool IsFrame(const DecodedRecord& d) {
  return d.kind != RecordKind::kText;
}

bool IsGood(const DecodedRecord& d) {
  // A return frame passes whatever its crcStatus; an ordinary frame needs a matching CRC.
  return d.kind == RecordKind::kReturnFrame ||
         (d.kind == RecordKind::kFrame && d.crcStatus == CrcStatus::kGood);
}

}  // namespace

const char* DirectionName(Direction direction) {
  switch (direction) {
    case Direction::kInbound:
      return "in";
    case Direction::kOutbound:
      return "out";
    case Direction::kUnknown:
      // No default case, so a compiler can warn when an enumerator is added; a value outside the
      // enumeration also ends at "-".
      break;
  }
  return "-";
}

std::string InterfaceName(const DecodeSource& source, std::uint32_t id) {
  // An id beyond the list, or an interface without a name, falls back to its number, such as
  // "interface 3".
  if (id < source.interfaces.size() && !source.interfaces[id].name.empty()) {
    return source.interfaces[id].name;
  }
  return "interface " + std::to_string(id);
}

// Sorts a record into exactly one bin, so records equals frames plus text, and frames equals good
// + bad + tooLong + cutShort. A new early return has to keep these sums.
void DecodeReport::Count(const DecodedRecord& d, StreamStats& s) {
  ++s.records;
  s.bytes += d.size;
  if (!IsFrame(d)) {
    ++s.text;
    return;
  }
  ++s.frames;
  if (!IsGood(d)) {
    // Tested before the plain bad case: a frame with a bad CRC and an excessive length field
    // counts as too long, not as both.
    if (d.crcStatus == CrcStatus::kBad && d.length > MAX_LENGTH_FIELD) {
      ++s.tooLong;
    } else if (d.crcStatus == CrcStatus::kBad) {
      ++s.bad;
    } else {
      ++s.cutShort;
    }
    // A damaged frame's type and number are not reliable, so types and lastSeq stay as they were:
    // after a damaged 21, a good 22 still finds lastSeq at 20.
    return;
  }
  ++s.good;
  ++s.types[TypeName(d)];
  if (d.nakReason && d.type == FRAME_NAK) ++s.naks[NakReasonName(*d.nakReason)];
  if (d.kind == RecordKind::kReturnFrame || d.type == FRAME_GAME || d.type == FRAME_LINK_CONTROL) {
    // Leaving for a game and coming back reset both sides' numbers: DATA starts again at 16.
    s.lastSeq = SEQ_INITIAL;
    return;
  }
  if (d.type != FRAME_DATA) return;
  if (d.seq == NextSeq(s.lastSeq)) {
    s.lastSeq = d.seq;
  } else if (d.seq >= SEQ_FIRST && d.seq <= SEQ_LAST && SeqBehind(s.lastSeq, d.seq) < WINDOW_SIZE) {
    // Go-back-N sends again from the oldest unacknowledged frame: never more than a window back.
    ++s.retransmissions;
  } else {
    // Counts jumps, not missing frames: going from 20 to 24 adds 1. Taking over the new number
    // keeps the frames that follow from counting as gaps too.
    ++s.gaps;
    s.lastSeq = d.seq;
  }
}

void DecodeReport::Add(const CaptureRecord& record, const DecodeSource& source) {
  ++number_;
  // A flag rather than a test of startUs_ against 0, since 0 can be the first record's own time.
  if (!haveStart_) {
    haveStart_ = true;
    startUs_ = record.timeUs;
  }
  const DecodedRecord decoded = DecodeRecord(record.bytes.data(), record.bytes.size());
  // Each side numbers its own DATA, so mixing directions or interfaces in one entry would show
  // false gaps.
  Count(decoded, streams_[{record.interfaceId, record.direction}]);
  if (options_.stats) return;
  if (options_.json) {
    PrintJson(record, decoded, source);
  } else {
    PrintLine(record, decoded, source);
  }
}

void DecodeReport::PrintLine(const CaptureRecord& record, const DecodedRecord& d,
                             const DecodeSource& source) {
  // The times are unsigned, so a record stamped before the first one would wrap to a huge value;
  // it shows 0 instead. A start of 5000000 and a record at 5250000 give 0.250000.
  const double relative =
      static_cast<double>(record.timeUs >= startUs_ ? record.timeUs - startUs_ : 0) / MICROS;
  // The widest case takes 48 bytes: 20 digits of number, 21 characters of time, 3 of direction, 3
  // spaces and the terminating zero.
  char head[64];
  std::snprintf(head, sizeof head, "%6llu %11.6f %-3s ", static_cast<unsigned long long>(number_),
                relative, DirectionName(record.direction));
  std::string line = head;
  // The list can grow while a capture is read, so lines before the second interface appears carry
  // no name.
  if (source.interfaces.size() > 1) {
    line += "[" + PrintableText(InterfaceName(source, record.interfaceId)) + "] ";
  }
  char fields[128];
  if (d.kind == RecordKind::kText) {
    std::snprintf(fields, sizeof fields, "%-12s %zu bytes ", "TEXT", d.size);
  } else if (!d.header) {
    std::snprintf(fields, sizeof fields, "%-12s len=%u ", TypeName(d).c_str(),
                  static_cast<unsigned>(d.length));
  } else {
    std::snprintf(fields, sizeof fields, "%-12s seq=%-3u ack=%-3u len=%-4u ", TypeName(d).c_str(),
                  static_cast<unsigned>(d.seq), static_cast<unsigned>(d.ack),
                  static_cast<unsigned>(d.length));
  }
  line += fields;
  if (d.kind == RecordKind::kFrame) {
    line += "crc=" + Hex16(d.crc) + " ";
    // Without either status the CRC stands with no verdict.
    if (d.crcStatus == CrcStatus::kGood) line += "good ";
    if (d.crcStatus == CrcStatus::kBad) line += "BAD (expected " + Hex16(d.crcExpected) + ") ";
  }
  line += Summary(d);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out_ << line << "\n";
  if (options_.hex) {
    out_ << "       " << describe::Hex(record.bytes.data(), record.bytes.size()) << "\n";
  }
}

void DecodeReport::PrintJson(const CaptureRecord& record, const DecodedRecord& d,
                             const DecodeSource& source) {
  json j;
  j["number"] = number_;
  // Seconds as recorded, not relative to the first record as in PrintLine.
  j["time"] = static_cast<double>(record.timeUs) / MICROS;
  j["interface"] = record.interfaceId;
  j["interface_name"] = InterfaceName(source, record.interfaceId);
  j["direction"] = DirectionName(record.direction);
  j["size"] = d.size;
  j["kind"] = d.kind == RecordKind::kText          ? "text"
              : d.kind == RecordKind::kReturnFrame ? "return"
                                                   : "frame";
  if (d.kind == RecordKind::kText) {
    j["text"] = Printable(d.text);
  } else {
    j["length"] = d.length;
    j["crc"] = d.crc;
    // Keys that do not apply are left out rather than set to null, so a consumer tests for their
    // presence.
    if (d.header) {
      j["type"] = TypeName(d);
      j["type_code"] = d.type;
      j["sender"] = d.fromModule ? "module" : "service";
      j["seq"] = d.seq;
      j["ack"] = d.ack;
    }
    if (d.kind == RecordKind::kFrame && d.crcStatus != CrcStatus::kNone) {
      j["crc_expected"] = d.crcExpected;
    }
    j["crc_status"] = CrcStatusName(d.crcStatus);
    j["end_byte"] = d.endByte;
    if (!d.problem.empty()) j["problem"] = d.problem;
    // Tests whether a token is present, not its value: token 0 is still written.
    if (d.token) {
      j["token"] = *d.token;
      j["data"] = describe::Hex(d.data.data(), d.data.size());
    }
    if (d.nakReason) {
      j["nak_reason"] = NakReasonName(*d.nakReason);
      j["nak_reason_code"] = *d.nakReason;
    }
    if (d.subcode) j["subcode"] = *d.subcode;
    if (d.init) {
      json init;
      init["record_bytes"] = d.init->recordBytes;
      if (d.init->flags) init["flags"] = *d.init->flags;
      if (d.init->speedCode) init["speed_code"] = *d.init->speedCode;
      if (d.init->lineSpeed) init["line_speed"] = *d.init->lineSpeed;
      j["init"] = init;
    }
  }
  if (options_.hex) j["hex"] = describe::Hex(record.bytes.data(), record.bytes.size());
  out_ << text::DumpJson(j) << "\n";
}

void DecodeReport::Finish(const DecodeSource& source) {
  if (!options_.stats) return;
  if (options_.json) {
    // Made an array explicitly, because a default json value is null and an input without records
    // would print null instead of [].
    json all = json::array();
    for (const auto& [key, s] : streams_) {
      json j;
      j["interface"] = key.first;
      j["interface_name"] = InterfaceName(source, key.first);
      j["direction"] = DirectionName(key.second);
      j["records"] = s.records;
      j["bytes"] = s.bytes;
      j["frames"] = s.frames;
      j["good"] = s.good;
      j["bad"] = s.bad;
      j["too_long"] = s.tooLong;
      j["cut_short"] = s.cutShort;
      j["text"] = s.text;
      j["types"] = s.types;
      j["naks"] = s.naks;
      j["retransmissions"] = s.retransmissions;
      j["gaps"] = s.gaps;
      all.push_back(j);
    }
    out_ << text::DumpJson(all, JSON_INDENT) << "\n";
    return;
  }
  for (const auto& [key, s] : streams_) {
    out_ << PrintableText(InterfaceName(source, key.first)) << ", " << DirectionName(key.second)
         << ": " << text::Plural(s.records, "record", "records") << ", "
         << text::Plural(s.bytes, "byte", "bytes") << "\n";
    out_ << "  frames " << s.frames << ": good " << s.good << ", bad CRC " << s.bad << ", too long "
         << s.tooLong << ", cut short " << s.cutShort << "; text " << s.text << "\n";
    out_ << "  by type:";
    if (s.types.empty()) out_ << " none";
    for (const auto& [name, n] : s.types) out_ << " " << name << " " << n;
    out_ << "\n  NAKs:";
    if (s.naks.empty()) out_ << " none";
    for (const auto& [name, n] : s.naks) out_ << " " << name << " " << n;
    out_ << "\n  DATA retransmitted " << s.retransmissions << ", gaps " << s.gaps << "\n";
  }
}

}  // namespace t7::capture
