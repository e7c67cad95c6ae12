// frame_type_counts.h: frames counted by type code, one counter for each type of the wire's
// vocabulary (FRAME_TYPES) and one for every other code. A link pays for the types it knows,
// not for a counter per possible code (128 of them, most never seen).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/vocabulary.h"
#include "service/service_constants.h"

namespace t7::service {

inline constexpr std::size_t KNOWN_FRAME_TYPES = sizeof FRAME_TYPES / sizeof FRAME_TYPES[0];

// FrameTypeSlots: the counter of each type code (those outside the vocabulary share the last).
using FrameTypeSlots = std::array<std::uint8_t, TYPE_CODES>;
constexpr FrameTypeSlots MakeFrameTypeSlots() {
  FrameTypeSlots slots{};
  for (auto& slot : slots) slot = static_cast<std::uint8_t>(KNOWN_FRAME_TYPES);
  for (std::size_t i = 0; i < KNOWN_FRAME_TYPES; ++i) {
    slots[FRAME_TYPES[i].code] = static_cast<std::uint8_t>(i);
  }
  return slots;
}
// FRAME_TYPE_SLOTS: counting a frame is one lookup.
inline constexpr FrameTypeSlots FRAME_TYPE_SLOTS = MakeFrameTypeSlots();

class FrameTypeCounts {
 public:
  // Add: one more frame of this type code (the type byte without DIRECTION_BIT).
  void Add(std::uint8_t type) { ++slots_[SlotOf(type)]; }
  // operator[]: the frames of a type the vocabulary knows; for any other code, the frames of
  // every code it does not know (other()).
  std::uint64_t operator[](std::uint8_t type) const { return slots_[SlotOf(type)]; }
  std::uint64_t other() const { return slots_[OTHER]; }

 private:
  static constexpr std::size_t OTHER = KNOWN_FRAME_TYPES;  // codes outside the vocabulary
  static std::size_t SlotOf(std::uint8_t type) { return FRAME_TYPE_SLOTS[type & (TYPE_CODES - 1)]; }

  std::array<std::uint64_t, KNOWN_FRAME_TYPES + 1> slots_{};
};

}  // namespace t7::service
