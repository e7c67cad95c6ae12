// link_counters.cpp: frames and events counted by type, NAKs by reason, and their summary.
#include "runtime/link_counters.h"

#include <sstream>

#include "describe/describe_string.h"
#include "link/frame.h"

namespace t7::runtime {

void LinkCounters::NoteWritten(const std::uint8_t* bytes, std::size_t count) {
  bytesWritten += count;
  if (count <= OFFSET_TYPE || bytes[0] != FRAME_START) return;
  const std::uint8_t type = TypeCode(bytes[OFFSET_TYPE]);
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
      const std::uint8_t type = TypeCode(bytes[OFFSET_TYPE]);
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
      out << "; " << describe::FrameTypeName(type) << " " << tally.frames << " (" << tally.bytes
          << " B)";
    }
    out << "\n";
  };
  auto reasons = [&out](const char* title, const std::map<std::uint8_t, std::uint64_t>& naks) {
    out << title << ":";
    if (naks.empty()) out << " none";
    bool first = true;
    for (const auto& [reason, n] : naks) {
      out << (first ? " " : ", ") << describe::NakReasonText(reason) << " " << n;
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
