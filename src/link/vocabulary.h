// vocabulary.h: the names of the wire's values, one table each for frame types, NAK reasons and
// link states. Every tool that shows one of these values (the log, the decoder, the JSON lines,
// the metrics, `t7 connect`) reads it here, each in the form its output has always used.
// Freestanding: constant tables and lookups, nothing to link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/constants.h"

namespace t7 {

// Term: one value of a field or state and the forms in which the tools show it.
struct Term {
  std::uint16_t code;
  const char* name;  // the protocol's own name: the decoder, the dissector ("BAD_CRC", "DATA")
  const char* text;  // the words of a sentence: the log, the summaries ("bad CRC", "in game")
  const char* key;   // a JSON key or a metrics label ("bad_crc", "in_game")
};

// Frame types by their code (the type byte without DIRECTION_BIT).
inline constexpr Term FRAME_TYPES[] = {
    {FRAME_DATA, "DATA", "DATA", "data"},
    {FRAME_INIT, "INIT", "INIT", "init"},
    {FRAME_ACK, "ACK", "ACK", "ack"},
    {FRAME_NAK, "NAK", "NAK", "nak"},
    {FRAME_HEARTBEAT, "HEARTBEAT", "HEARTBEAT", "heartbeat"},
    {FRAME_GAME, "GAME", "GAME", "game"},
    {FRAME_LINK_CONTROL, "LINK_CONTROL", "LINK_CONTROL", "link_control"},
    {FRAME_IGNORED, "IGNORED", "IGNORED", "ignored"},
};

// NAK reasons by the one payload byte of a FRAME_NAK.
inline constexpr Term NAK_REASONS[] = {
    {NAK_BAD_CRC, "BAD_CRC", "bad CRC", "bad_crc"},
    {NAK_OUT_OF_SEQUENCE, "OUT_OF_SEQUENCE", "out of sequence", "out_of_sequence"},
    {NAK_TOO_LONG, "TOO_LONG", "too long", "too_long"},
    {NAK_FRAME_TIMEOUT, "FRAME_TIMEOUT", "frame timeout", "frame_timeout"},
};
inline constexpr std::size_t NAK_REASON_COUNT = sizeof NAK_REASONS / sizeof NAK_REASONS[0];
// NAK_CODE_SLOTS: the size of an array counted by reason byte, from 0 (a NAK that gave no
// reason) to the last reason.
inline constexpr std::size_t NAK_CODE_SLOTS = NAK_REASON_COUNT + 1;
static_assert(NAK_REASONS[NAK_REASON_COUNT - 1].code == NAK_CODE_SLOTS - 1,
              "the reasons are numbered from 1 without a gap");

// Link states (Link::linkState).
inline constexpr Term LINK_STATES[] = {
    {LINK_DOWN, "LINK_DOWN", "down", "down"},
    {LINK_UP, "LINK_UP", "up", "up"},
    {LINK_RETURNING, "LINK_RETURNING", "returning", "returning"},
    {LINK_IN_GAME, "LINK_IN_GAME", "in game", "in_game"},
};

// FindTerm: the entry of table with code; null when the table has none.
template <std::size_t N>
constexpr const Term* FindTerm(const Term (&table)[N], std::uint32_t code) {
  for (const Term& term : table) {
    if (term.code == code) return &term;
  }
  return nullptr;
}

// CodesDistinct: whether no two entries of table share a code (each lookup finds its own).
template <std::size_t N>
constexpr bool CodesDistinct(const Term (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (table[i].code == table[j].code) return false;
    }
  }
  return true;
}
static_assert(CodesDistinct(FRAME_TYPES) && CodesDistinct(NAK_REASONS) &&
              CodesDistinct(LINK_STATES));

inline constexpr const Term* FrameTypeTerm(std::uint8_t typeCode) {
  return FindTerm(FRAME_TYPES, typeCode);
}
inline constexpr const Term* NakReasonTerm(std::uint8_t reason) {
  return FindTerm(NAK_REASONS, reason);
}
inline constexpr const Term* LinkStateTerm(std::uint16_t state) {
  return FindTerm(LINK_STATES, state);
}

}  // namespace t7
