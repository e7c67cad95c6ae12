// link_counts.h: the counters the engine keeps of what it sends and receives, counted where it
// happens (the write, the dispatch, the retransmission, the NAK) so that no host parses the
// frames again to learn them. Plain integers: the freestanding build pays nothing for them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/constants.h"
#include "link/vocabulary.h"

namespace t7 {

// TYPE_CODE_SLOTS: one counter per type code (a type byte without DIRECTION_BIT).
inline constexpr std::size_t TYPE_CODE_SLOTS = DIRECTION_BIT;
// REASON_BYTE_SLOTS: one counter per value of a received NAK's reason byte, known or not.
inline constexpr std::size_t REASON_BYTE_SLOTS = LOW_BYTE_MASK + 1;

// FrameCount: frames and their bytes, whole frames from the 'Z' to the end byte.
struct FrameCount {
  std::uint64_t frames;
  std::uint64_t bytes;
};

// LinkCounts: zero when the engine is made; never reset by the link's own resets.
struct LinkCounts {
  FrameCount sent[TYPE_CODE_SLOTS];      // frames the channel took, by type code
  FrameCount received[TYPE_CODE_SLOTS];  // valid frames received, by type code
  // DATA frames written again from inFlightQueue (after the service's NAK).
  std::uint64_t retransmissions;
  // DATA frames that the service's acknowledge bytes released from inFlightQueue. Each is
  // counted right before its release, with no host call between: a host that sees the count
  // grow in its TaggedFree knows the block freed is the one acknowledged.
  std::uint64_t dataAcknowledged;
  std::uint64_t naksSent[NAK_CODE_SLOTS];         // NAKs the channel took, by reason
  std::uint64_t naksReceived[REASON_BYTE_SLOTS];  // the service's NAKs, by reason byte
};

}  // namespace t7
