// link_counters.h: the link counters that the runtime keeps from what passes through it: the
// frames written through Write_Comm and the diagnostic events that the module logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "link/constants.h"

namespace t7::runtime {

struct FrameTally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

// LinkCounters: counted from the frames written through Write_Comm and the diagnostic events
// that the module logs, never from log text.
struct LinkCounters {
  std::map<std::uint8_t, FrameTally> sent;      // by type code without the direction bit
  std::map<std::uint8_t, FrameTally> received;  // frames the module logged as received
  FrameTally sentTotal;
  FrameTally receivedTotal;
  std::uint64_t bytesWritten = 0;     // everything handed to the channel
  std::uint64_t bytesRead = 0;        // everything the channel delivered
  std::uint64_t retransmissions = 0;  // DATA frames written again with a seq already used
  std::map<std::uint8_t, std::uint64_t> naksSent;      // by reason byte
  std::map<std::uint8_t, std::uint64_t> naksReceived;  // by reason byte
  std::uint64_t crcFailures = 0;
  std::uint64_t reflections = 0;
  std::uint64_t modemTextLines = 0;  // DIAG_MODEM_TEXT entries (lines and abandoned frames)
  std::uint64_t writesRefused = 0;
  std::uint64_t inputDropped = 0;  // bytes that arrived while the module took none

  // NoteWritten: one Write_Comm that the channel took (the module writes one frame per call).
  void NoteWritten(const std::uint8_t* bytes, std::size_t count);
  // NoteEvent: a DiagEvent/DiagDetail entry, its blocks joined.
  void NoteEvent(std::uint32_t code, const std::uint8_t* bytes, std::size_t count);
  // Summary: a few lines for `t7 connect -v` and the demo.
  std::string Summary() const;

 private:
  std::uint8_t txSeq_ = SEQ_INITIAL;  // seq that non-DATA frames carried last: the module's txSeq
};

}  // namespace t7::runtime
