// frame.cpp: building, measuring and checking frames.
#include "link/frame.h"

#include <cstddef>

#include "link/bytes.h"

namespace t7 {
namespace {

constexpr std::uint16_t CRC_POLY_REFLECTED = 0xA001;  // 0x8005, bit-reflected
constexpr int BITS_PER_BYTE = 8;
constexpr std::uint16_t BYTE_MASK = 0xFF;
constexpr std::size_t TABLE_SIZE = 256;

struct CrcTable {
  std::uint16_t entry[TABLE_SIZE];
  constexpr std::uint16_t operator[](std::size_t i) const { return entry[i]; }
};

// The standard CRC-16/ARC table: entry i is i shifted through eight reflected steps.
constexpr CrcTable MakeCrcTable() {
  CrcTable table{};
  for (std::size_t i = 0; i < TABLE_SIZE; ++i) {
    auto crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < BITS_PER_BYTE; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ CRC_POLY_REFLECTED)
                      : static_cast<std::uint16_t>(crc >> 1);
    }
    table.entry[i] = crc;
  }
  return table;
}

constexpr CrcTable CRC_TABLE = MakeCrcTable();
static_assert(CRC_TABLE[1] == 0xC0C1 && CRC_TABLE[255] == 0x4040, "CRC-16/ARC table");

}  // namespace

std::uint16_t FrameCrc(const std::uint8_t* bytes, std::int32_t count) {
  std::uint16_t crc = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>(CRC_TABLE[(crc ^ bytes[i]) & BYTE_MASK] ^
                                     (crc >> BITS_PER_BYTE));
  }
  return crc;
}

std::uint16_t FrameCrcCopy(std::uint16_t crc, std::uint8_t* out, const std::uint8_t* bytes,
                           std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    out[i] = byte;
    crc = static_cast<std::uint16_t>(CRC_TABLE[(crc ^ byte) & BYTE_MASK] ^ (crc >> BITS_PER_BYTE));
  }
  return crc;
}

void BuildFrame(std::uint8_t* buffer, std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                const std::uint8_t* payload, std::uint16_t n, FrameDirection direction) {
  const std::uint8_t directionBit = direction == FrameDirection::kFromModule ? DIRECTION_BIT : 0;
  buffer[0] = FRAME_START;
  buffer[OFFSET_SEQ] = seq;
  buffer[OFFSET_ACK] = ack;
  buffer[OFFSET_TYPE] = static_cast<std::uint8_t>(TypeCode(type) | directionBit);
  WriteBigEndian16(buffer + OFFSET_LENGTH, static_cast<std::uint16_t>(n + MIN_LENGTH_FIELD));
  if (n != 0) CopyBytes(buffer + OFFSET_PAYLOAD, payload, n);
  buffer[OFFSET_PAYLOAD + n] = FRAME_END;
  // Last, when every byte that it covers is in place.
  WriteBigEndian16(buffer + OFFSET_CRC,
                   FrameCrc(buffer + OFFSET_LENGTH, static_cast<std::int32_t>(n) + HEADER_BYTES));
}

std::uint8_t NextSeq(std::uint8_t v) {
  auto next = static_cast<std::uint8_t>(v + 1);  // modulo 256: 255 gives 0
  return next > SEQ_LAST ? SEQ_FIRST : next;
}

std::uint32_t FrameLength(const std::uint8_t* frame) {
  return static_cast<std::uint32_t>(ReadBigEndian16(frame + OFFSET_LENGTH)) + LENGTH_EXTRA;
}

std::uint8_t ValidateFrame(HostServices& host, const std::uint8_t* frame) {
  const std::uint16_t length = ReadBigEndian16(frame + OFFSET_LENGTH);
  return ValidateFrameWithCrc(
      host, frame, FrameCrc(frame + OFFSET_LENGTH, static_cast<std::int32_t>(length) + CRC_EXTRA));
}

std::uint8_t ValidateFrameWithCrc(HostServices& host, const std::uint8_t* frame,
                                  std::uint16_t crc) {
  const std::uint16_t length = ReadBigEndian16(frame + OFFSET_LENGTH);
  const std::uint32_t logged = static_cast<std::uint32_t>(length) + HEADER_BYTES;
  // Too short for seq, ack and type: the header bytes that dispatch would read never arrived.
  if (length < MIN_LENGTH_FIELD) {
    host.DiagEvent(DIAG_BAD_CRC, frame, logged);
    return FRAME_BAD_CRC;
  }
  if (crc != ReadBigEndian16(frame + OFFSET_CRC)) {
    host.DiagEvent(DIAG_BAD_CRC, frame, logged);
    return FRAME_BAD_CRC;
  }
  if (IsFromModule(frame[OFFSET_TYPE])) {
    host.DiagEvent(DIAG_REFLECTION, frame, logged);
    return FRAME_REFLECTED;
  }
  return FRAME_OK;
}

}  // namespace t7
