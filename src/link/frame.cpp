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
// Bytes folded in per step of the sliced loop: the CRC is linear, so each of them goes through
// its own table (its effect over the bytes after it) and the step has no chain between bytes.
constexpr std::size_t SLICE = 8;

struct CrcTables {
  std::uint16_t entry[SLICE][TABLE_SIZE];
};

// Table 0 is the standard CRC-16/ARC table: entry i is i shifted through eight reflected steps.
// Table k is table k - 1 followed by one zero byte: a byte's effect with k bytes after it.
constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (std::size_t i = 0; i < TABLE_SIZE; ++i) {
    auto crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < BITS_PER_BYTE; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ CRC_POLY_REFLECTED)
                      : static_cast<std::uint16_t>(crc >> 1);
    }
    tables.entry[0][i] = crc;
  }
  for (std::size_t k = 1; k < SLICE; ++k) {
    for (std::size_t i = 0; i < TABLE_SIZE; ++i) {
      const std::uint16_t before = tables.entry[k - 1][i];
      tables.entry[k][i] = static_cast<std::uint16_t>(tables.entry[0][before & BYTE_MASK] ^
                                                      (before >> BITS_PER_BYTE));
    }
  }
  return tables;
}

constexpr CrcTables CRC_TABLES = MakeCrcTables();
static_assert(CRC_TABLES.entry[0][1] == 0xC0C1 && CRC_TABLES.entry[0][255] == 0x4040,
              "CRC-16/ARC table");

std::uint16_t CrcByte(std::uint16_t crc, std::uint8_t byte) {
  return static_cast<std::uint16_t>(CRC_TABLES.entry[0][(crc ^ byte) & BYTE_MASK] ^
                                    (crc >> BITS_PER_BYTE));
}

// CrcSlice: the CRC after SLICE more bytes. The register's two bytes meet the first two.
std::uint16_t CrcSlice(std::uint16_t crc, const std::uint8_t* bytes) {
  const auto& t = CRC_TABLES.entry;
  return static_cast<std::uint16_t>(t[7][(bytes[0] ^ crc) & BYTE_MASK] ^
                                    t[6][(bytes[1] ^ (crc >> BITS_PER_BYTE)) & BYTE_MASK] ^
                                    t[5][bytes[2]] ^ t[4][bytes[3]] ^ t[3][bytes[4]] ^
                                    t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]]);
}
static_assert(SLICE == 8, "CrcSlice folds eight bytes");

}  // namespace

std::uint16_t FrameCrc(const std::uint8_t* bytes, std::int32_t count) {
  std::uint16_t crc = 0;
  std::int32_t i = 0;
  for (; i + static_cast<std::int32_t>(SLICE) <= count; i += SLICE) crc = CrcSlice(crc, bytes + i);
  for (; i < count; ++i) crc = CrcByte(crc, bytes[i]);
  return crc;
}

std::uint16_t FrameCrcCopy(std::uint16_t crc, std::uint8_t* out, const std::uint8_t* bytes,
                           std::int32_t count) {
  std::int32_t i = 0;
  for (; i + static_cast<std::int32_t>(SLICE) <= count; i += SLICE) {
    CopyBytes(out + i, bytes + i, SLICE);
    crc = CrcSlice(crc, bytes + i);
  }
  for (; i < count; ++i) {
    out[i] = bytes[i];
    crc = CrcByte(crc, bytes[i]);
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
