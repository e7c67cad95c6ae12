// capture_constants.h: the numbers of the pcapng format as t7's captures use them, and the link
// type under which a t7 frame is recorded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace t7::capture {

// LINKTYPE_USER7: a link type that the pcap registry leaves to private use. Every record of a
// t7 capture holds the bytes of one frame (start byte to end byte) or of one run of modem text.
// Wireshark knows it as the wtap encapsulation USER7; tools/wireshark/t7.lua registers there.
inline constexpr std::uint16_t LINKTYPE_T7 = 154;

// Block types.
inline constexpr std::uint32_t BLOCK_SECTION_HEADER = 0x0A0D0D0A;
inline constexpr std::uint32_t BLOCK_INTERFACE = 0x00000001;
inline constexpr std::uint32_t BLOCK_OBSOLETE_PACKET = 0x00000002;
inline constexpr std::uint32_t BLOCK_SIMPLE_PACKET = 0x00000003;
inline constexpr std::uint32_t BLOCK_ENHANCED_PACKET = 0x00000006;
inline constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
inline constexpr std::uint16_t VERSION_MAJOR = 1;
inline constexpr std::uint16_t VERSION_MINOR = 0;
inline constexpr std::uint64_t SECTION_LENGTH_UNKNOWN = ~std::uint64_t{0};

// Option codes.
inline constexpr std::uint16_t OPT_END = 0;
inline constexpr std::uint16_t OPT_SHB_USERAPPL = 4;
inline constexpr std::uint16_t OPT_IF_NAME = 2;
inline constexpr std::uint16_t OPT_IF_DESCRIPTION = 3;
inline constexpr std::uint16_t OPT_IF_TSRESOL = 9;
inline constexpr std::uint16_t OPT_EPB_FLAGS = 2;

// epb_flags bits 0-1: the direction of the record.
inline constexpr std::uint32_t EPB_DIRECTION_MASK = 0x3;
inline constexpr std::uint32_t EPB_INBOUND = 0x1;
inline constexpr std::uint32_t EPB_OUTBOUND = 0x2;

// if_tsresol: bit 7 clear, a power of ten; set, a power of two. 6 (microseconds) is the default
// and the resolution t7 writes.
inline constexpr std::uint8_t TSRESOL_MICROSECONDS = 6;
inline constexpr std::uint8_t TSRESOL_POWER_OF_TWO = 0x80;
inline constexpr std::uint8_t TSRESOL_EXPONENT_MASK = 0x7F;

// Sizes: a block is type, total length, body, total length again; bodies pad to 4 bytes.
inline constexpr std::size_t BLOCK_ALIGN = 4;
inline constexpr std::size_t BLOCK_FRAME_BYTES = 12;  // type, length, trailing length
inline constexpr std::size_t SHB_FIXED_BYTES = 16;    // magic, versions, section length
inline constexpr std::size_t IDB_FIXED_BYTES = 8;     // link type, reserved, snap length
inline constexpr std::size_t EPB_FIXED_BYTES = 20;    // interface, time, two lengths
inline constexpr std::size_t SPB_FIXED_BYTES = 4;     // original length
inline constexpr std::size_t OPTION_HEADER_BYTES = 4;
inline constexpr std::uint32_t SNAPLEN_NONE = 0;
inline constexpr std::uint32_t TIME_HIGH_SHIFT = 32;
// The reader takes blocks up to this size; a t7 record is about a kilobyte.
inline constexpr std::uint32_t MAX_BLOCK_BYTES = 16 * 1024 * 1024;

inline constexpr std::uint64_t MICROS_PER_MS = 1000;
inline constexpr std::uint64_t MICROS_PER_SECOND = 1000000;

// Direction of a record, as epb_flags carries it: seen from the capturing side, inbound was
// received by it and outbound was sent by it.
enum class Direction : std::uint8_t { kUnknown = 0, kInbound = 1, kOutbound = 2 };

}  // namespace t7::capture
