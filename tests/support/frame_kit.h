// frame_kit.h: frames for every test, built and split apart from the engine's codec.
//
// The layout below and the CRC are written from what the wire is, not taken from src/link: the
// CRC is CRC-16/ARC bit by bit, never the engine's table, so a fault in the engine's codec shows
// as a difference and cannot hide in the test's own expectation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace t7::kit {

using Bytes = std::vector<std::uint8_t>;

// The frame on the wire: start, CRC (big-endian), length L (big-endian), seq, ack, type, the
// payload, end. L counts seq, ack, type and the payload; the CRC covers L and the L bytes after it.
inline constexpr std::uint8_t WIRE_START = 0x5A;
inline constexpr std::uint8_t WIRE_END = 0x0D;
inline constexpr std::uint8_t WIRE_FROM_MODULE = 0x80;  // type bit of the module's frames
inline constexpr std::size_t AT_CRC = 1;
inline constexpr std::size_t AT_LENGTH = 3;
inline constexpr std::size_t AT_SEQ = 5;
inline constexpr std::size_t AT_ACK = 6;
inline constexpr std::size_t AT_TYPE = 7;
inline constexpr std::size_t AT_PAYLOAD = 8;
inline constexpr std::size_t WIRE_HEAD = 5;       // start, CRC and length: enough to know the size
inline constexpr std::size_t WIRE_OVERHEAD = 9;   // a frame is its payload plus these bytes
inline constexpr std::size_t LENGTH_COUNTED = 3;  // seq, ack and type, counted in L
inline constexpr std::size_t LENGTH_UNCOUNTED = 6;     // start, CRC, length and end: frame = L + 6
inline constexpr std::size_t CRC_UNCOUNTED = 2;        // the CRC covers L + 2 bytes (L itself)
inline constexpr std::uint16_t CRC_ARC_POLY = 0xA001;  // x^16 + x^15 + x^2 + 1, reflected

// Crc16Arc: CRC-16/ARC of count bytes, bit by bit.
std::uint16_t Crc16Arc(const std::uint8_t* bytes, std::size_t count);

// WireFrame: a frame with the type byte exactly as given, its CRC and the end byte.
Bytes WireFrame(std::uint8_t typeByte, std::uint8_t seq, std::uint8_t ack,
                const Bytes& payload = {});
// ServiceFrame: the service's frame, the type as given (the direction bit clear).
Bytes ServiceFrame(std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                   const Bytes& payload = {});
// ModuleFrame: the module's frame, the type with the direction bit set.
Bytes ModuleFrame(std::uint8_t type, std::uint8_t seq, std::uint8_t ack, const Bytes& payload = {});

// DataPayload: a DATA payload, the token (low byte first) followed by the text.
Bytes DataPayload(std::uint16_t token, const std::string& text);
Bytes Concat(std::initializer_list<Bytes> parts);

// Frame: one frame read off the wire.
struct Frame {
  std::uint8_t type = 0;  // without the direction bit
  std::uint8_t seq = 0;
  std::uint8_t ack = 0;
  Bytes payload;
  bool fromModule = false;  // the type byte had the direction bit
  bool crcGood = false;     // the CRC field matches the bitwise CRC
  bool endGood = false;     // the last byte is the end byte
};

// FrameSplitter: bytes in, whole frames out, as a receiver hunting for the start byte: bytes
// outside frames are skipped, and a frame is taken whole by its length field, whatever its CRC.
class FrameSplitter {
 public:
  void Add(const std::uint8_t* bytes, std::size_t count);
  void Add(const Bytes& bytes) { Add(bytes.data(), bytes.size()); }
  std::optional<Frame> Next();

 private:
  Bytes buffer_;
};

// Sender: whose frames a stream must hold.
enum class Sender { kModule, kService };

// SplitFrames: bytes that must be whole, valid frames of one sender, back to back; any other byte,
// a cut frame, a wrong CRC, end byte or direction fails the test (and a stray byte ends the split).
std::vector<Frame> SplitFrames(const Bytes& bytes, Sender sender);

}  // namespace t7::kit
