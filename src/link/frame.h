// frame.h: the frame on the wire, its CRC-16/ARC, the cycle of sequence numbers and the readers
// of its fields.
#pragma once

#include <cstdint>

#include "host/host_services.h"
#include "link/constants.h"

namespace t7 {

// FrameCrc: CRC-16/ARC of count bytes (table-driven); a count of 0 or less gives 0.
std::uint16_t FrameCrc(const std::uint8_t* bytes, std::int32_t count);

// FrameDirection: who sends a frame. The module's frames carry DIRECTION_BIT in the type byte,
// the service's do not.
enum class FrameDirection { kFromModule, kFromService };

// BuildFrame: writes the n + 9 bytes of a frame into buffer, which must have room for them.
// The type byte gets DIRECTION_BIT when the frame is the module's; the CRC is computed last,
// over every byte it covers.
void BuildFrame(std::uint8_t* buffer, std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                const std::uint8_t* payload, std::uint16_t n,
                FrameDirection direction = FrameDirection::kFromModule);

// NextSeq: the sequence number after v (16 follows 127; 255 gives 0, as the byte arithmetic does).
std::uint8_t NextSeq(std::uint8_t v);

// FrameLength: the length field (offsets 3 and 4, big-endian) plus 6.
std::uint32_t FrameLength(const std::uint8_t* frame);

// ValidateFrame: FRAME_OK, FRAME_BAD_CRC or FRAME_REFLECTED for a frame as the receiver assembled
// it. A rejection is logged (DIAG_BAD_CRC or DIAG_REFLECTION with the frame less its final byte).
// A length field below 3 announces no whole header and is rejected as FRAME_BAD_CRC.
std::uint8_t ValidateFrame(HostServices& host, const std::uint8_t* frame);

// FrameCrcCopy: FrameCrc continued from crc over count more bytes, copying them to out on the
// way: one pass where received bytes must be both stored and checked.
std::uint16_t FrameCrcCopy(std::uint16_t crc, std::uint8_t* out, const std::uint8_t* bytes,
                           std::int32_t count);

// ValidateFrameWithCrc: ValidateFrame for a frame whose FrameCrc over L + 2 bytes from offset 3
// is already known.
std::uint8_t ValidateFrameWithCrc(HostServices& host, const std::uint8_t* frame, std::uint16_t crc);

// TypeCode: the frame type of a type byte, its DIRECTION_BIT cleared.
inline std::uint8_t TypeCode(std::uint8_t typeByte) {
  return static_cast<std::uint8_t>(typeByte & ~DIRECTION_BIT);
}
// IsFromModule: whether a type byte carries DIRECTION_BIT, as the module's frames do.
inline bool IsFromModule(std::uint8_t typeByte) {
  return (typeByte & DIRECTION_BIT) != 0;
}

// Little-endian 16-bit fields of payloads: a DATA token, the INIT record's flags.
inline std::uint16_t ReadLittleEndian16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << BYTE_BITS));
}
inline void WriteLittleEndian16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & LOW_BYTE_MASK);
  at[1] = static_cast<std::uint8_t>(value >> BYTE_BITS);
}
// ReadToken, WriteToken: the token of a DATA payload, its two bytes low byte first.
inline std::uint16_t ReadToken(const std::uint8_t* at) {
  return ReadLittleEndian16(at);
}
inline void WriteToken(std::uint8_t* at, std::uint16_t token) {
  WriteLittleEndian16(at, token);
}

// StartsReturnFrame: whether count bytes, at most RETURN_FRAME_LENGTH, are the start of
// RETURN_FRAME. Its CRC and length fields are fixed values, so its bytes are all that tell it.
inline bool StartsReturnFrame(const std::uint8_t* bytes, std::uint32_t count) {
  if (count > RETURN_FRAME_LENGTH) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes[i] != RETURN_FRAME[i]) return false;
  }
  return true;
}
// IsReturnFrame: whether count bytes are RETURN_FRAME, all ten of them.
inline bool IsReturnFrame(const std::uint8_t* bytes, std::uint32_t count) {
  return count == RETURN_FRAME_LENGTH && StartsReturnFrame(bytes, count);
}

// Big-endian 16-bit fields of the frame header.
inline std::uint16_t ReadBigEndian16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}
inline void WriteBigEndian16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace t7
