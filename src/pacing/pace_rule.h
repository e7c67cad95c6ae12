// pace_rule.h: when a sender may hand the module another block. The module builds a DATA frame,
// and fixes its acknowledge byte, when it takes the block; a frame that then waits in its
// pending queue carries an old acknowledgement, and while frames wait the module answers an ACK
// request by writing them instead. So blocks wait with the sender until the window can write
// them at once. Freestanding: the library and the runtime's tools both pace by this rule.
#pragma once

#include <cstdint>

#include "link/constants.h"

namespace t7::pacing {

// A block is handed over only while fewer than this many handed blocks wait to be written.
inline constexpr std::uint64_t PACE_UNSENT_MAX = 2;
// ... and while fewer than this many are unacknowledged: the window sends them at once.
inline constexpr std::uint64_t PACE_UNACKNOWLEDGED_MAX = WINDOW_SIZE;

inline constexpr bool MayHand(std::uint64_t unsent, std::uint64_t unacknowledged) {
  return unsent < PACE_UNSENT_MAX && unacknowledged < PACE_UNACKNOWLEDGED_MAX;
}

// PaceCount: the blocks a sender handed over, as the module reports them written and
// acknowledged, for a sender that hears of each (the runtime's tools).
class PaceCount {
 public:
  // Handed: one more block taken by the module; Unhand: it refused after all. The link may have
  // ended inside that call, and LinkEnded then counted the block among the forgotten ones.
  void Handed() {
    ++handed_;
    linkEndsAtHand_ = linkEnds_;
  }
  void Unhand() {
    --handed_;
    if (linkEnds_ != linkEndsAtHand_) {
      --forgottenUnsent_;
      --forgotten_;
    }
  }
  void Sent() { ++sent_; }
  void Acknowledged() { ++acknowledged_; }
  // LinkEnded: the module forgot the blocks it held; they stay counted as unacknowledged, but
  // no longer hold back the next link's blocks.
  void LinkEnded() {
    ++linkEnds_;
    forgottenUnsent_ = handed_ - sent_;
    forgotten_ = handed_ - acknowledged_;
  }
  bool MayHand() const {
    return pacing::MayHand(handed_ - sent_ - forgottenUnsent_,
                           handed_ - acknowledged_ - forgotten_);
  }

  std::uint64_t handed() const { return handed_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acknowledged() const { return acknowledged_; }

 private:
  std::uint64_t handed_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t acknowledged_ = 0;
  // Blocks of links that ended, never written and never acknowledged.
  std::uint64_t forgottenUnsent_ = 0;
  std::uint64_t forgotten_ = 0;
  std::uint64_t linkEnds_ = 0;  // LinkEnded calls, to see one inside the module's call
  std::uint64_t linkEndsAtHand_ = 0;
};

}  // namespace t7::pacing
