// link_counters.cpp: frames and events counted by type, NAKs by reason, and their summary.
#include "runtime/link_counters.h"

#include <sstream>

#include "describe/describe_string.h"

namespace t7::runtime {

namespace {

// AddFrames: the nonzero entries of counts (by type code) into byType and total.
void AddFrames(const FrameCount (&counts)[TYPE_CODE_SLOTS],
               std::map<std::uint8_t, FrameTally>& byType, FrameTally& total) {
  for (std::size_t type = 0; type < TYPE_CODE_SLOTS; ++type) {
    // Skipped before byType is touched: operator[] would create an entry, and Summary would then
    // list a type with 0 frames.
    if (counts[type].frames == 0) continue;
    FrameTally& tally = byType[static_cast<std::uint8_t>(type)];
    tally.frames += counts[type].frames;
    tally.bytes += counts[type].bytes;
    total.frames += counts[type].frames;
    total.bytes += counts[type].bytes;
  }
}

// AddReasons: the nonzero entries of counts (by reason byte) into byReason.
template <std::size_t N>
void AddReasons(const std::uint64_t (&counts)[N], std::map<std::uint8_t, std::uint64_t>& byReason) {
  for (std::size_t reason = 0; reason < N; ++reason) {
    // Zero counts stay out here too, so an empty map means no NAKs at all, which Summary prints as
    // "none".
    if (counts[reason] != 0) byReason[static_cast<std::uint8_t>(reason)] += counts[reason];
  }
}

}  // namespace

// Adds to what is there and replaces nothing, so an engine's final counts should be given once: 10
// frames from one engine and 5 from the next make 15, but the same 10 given twice make 20.
void LinkCounters::AddEngineCounts(const LinkCounts& counts) {
  AddFrames(counts.sent, sent, sentTotal);
  AddFrames(counts.received, received, receivedTotal);
  retransmissions += counts.retransmissions;
  AddReasons(counts.naksSent, naksSent);
  AddReasons(counts.naksReceived, naksReceived);
}

void LinkCounters::NoteEvent(std::uint32_t code) {
  // Three codes have a counter and the rest fall through to default, so a caller can pass codes
  // without filtering them.
  switch (code) {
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
    // The map is ordered by key, so types appear in ascending code order whatever order they were
    // counted in.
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
      // The first reason follows the colon after a space and later ones follow a comma, as in
      // "NAKs sent: A 2, B 1".
      out << (first ? " " : ", ") << describe::NakReasonText(reason) << " " << n;
      first = false;
    }
    out << "\n";
  };
  tallies("sent", sentTotal, sent);
  tallies("received", receivedTotal, received);
  // These figures come from fields that AddEngineCounts leaves alone, so they need not agree with
  // the frame bytes above.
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
