// link_counters.h: the link counters that a host shows: the engine's own counts of frames,
// retransmissions and NAKs, and what the runtime sees pass through it (the channel's bytes, the
// writes it refused, the diagnostic events that the module logs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "link/constants.h"
#include "link/link_counts.h"

namespace t7::runtime {

struct FrameTally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

// LinkCounters: the frame figures are the engine's (AddEngineCounts); the rest is counted from the
// channel and from the codes of the diagnostic events, never from frames or log text.
struct LinkCounters {
  std::map<std::uint8_t, FrameTally> sent;      // by type code without the direction bit
  std::map<std::uint8_t, FrameTally> received;  // valid frames the module received
  FrameTally sentTotal;
  FrameTally receivedTotal;
  std::uint64_t bytesWritten = 0;                      // everything handed to the channel
  std::uint64_t bytesRead = 0;                         // everything the channel delivered
  std::uint64_t retransmissions = 0;                   // DATA frames written again after a NAK
  std::map<std::uint8_t, std::uint64_t> naksSent;      // by reason byte
  std::map<std::uint8_t, std::uint64_t> naksReceived;  // by reason byte
  std::uint64_t crcFailures = 0;
  std::uint64_t reflections = 0;
  std::uint64_t modemTextLines = 0;  // DIAG_MODEM_TEXT entries (lines and abandoned frames)
  std::uint64_t writesRefused = 0;
  std::uint64_t inputDropped = 0;  // bytes that arrived while the module took none

  // AddEngineCounts: an engine's counts of frames, retransmissions and NAKs, added to these.
  void AddEngineCounts(const LinkCounts& counts);
  // NoteEvent: a DiagEvent/DiagDetail entry by its code.
  void NoteEvent(std::uint32_t code);
  // Summary: a few lines for `t7 connect -v` and the demo.
  std::string Summary() const;
};

}  // namespace t7::runtime
