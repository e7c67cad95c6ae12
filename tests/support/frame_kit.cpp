// frame_kit.cpp: the tests' own frame builder, CRC and splitters.
#include "frame_kit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace t7::kit {
namespace {

constexpr int BYTE_BITS = 8;
constexpr std::uint16_t LOW_BYTE = 0xFF;

// Both bytes at at[0] and at[1] must exist. The high byte comes first: 0x17, 0x10 reads as 0x1710.
std::uint16_t BigEndian16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << BYTE_BITS) | at[1]);
}

// Parse: the fields of a whole frame of total bytes (total > AT_TYPE).
Frame Parse(const std::uint8_t* frame, std::size_t total) {
  Frame f;
  f.type = static_cast<std::uint8_t>(frame[AT_TYPE] & ~WIRE_FROM_MODULE);
  f.fromModule = (frame[AT_TYPE] & WIRE_FROM_MODULE) != 0;
  f.seq = frame[AT_SEQ];
  f.ack = frame[AT_ACK];
  // A frame of nine bytes has no payload, and one of eight (L = 2) would give a range whose end
  // lies before its start, hence the guard. With total 11 the payload is the bytes at offsets 8
  // and 9.
  if (total > AT_PAYLOAD + 1) f.payload.assign(frame + AT_PAYLOAD, frame + total - 1);
  const std::uint16_t length = BigEndian16(frame + AT_LENGTH);
  // The counted range starts at the length field and takes L + 2 bytes, so it stops just before
  // the end byte and a wrong end byte leaves crcGood untouched.
  f.crcGood = Crc16Arc(frame + AT_LENGTH, length + CRC_UNCOUNTED) == BigEndian16(frame + AT_CRC);
  f.endGood = frame[total - 1] == WIRE_END;
  return f;
}

}  // namespace

std::uint16_t Crc16Arc(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The reflected CRC works from the lowest bit up, so the byte goes into the low half and the
    // register shifts right. The polynomial is applied when the bit shifted out is 1.
    crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < BYTE_BITS; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ CRC_ARC_POLY)
                           : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

Bytes WireFrame(std::uint8_t typeByte, std::uint8_t seq, std::uint8_t ack, const Bytes& payload) {
  // L has 16 bits, so the payload may hold at most 65532 bytes.
  const auto length = static_cast<std::uint16_t>(payload.size() + LENGTH_COUNTED);
  // The two zeros keep the place of the CRC, which can be computed once the payload is in. They
  // lie outside the range it covers.
  Bytes f = {WIRE_START,
             0,
             0,
             static_cast<std::uint8_t>(length >> BYTE_BITS),
             static_cast<std::uint8_t>(length & LOW_BYTE),
             seq,
             ack,
             typeByte};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(WIRE_END);
  const std::uint16_t crc = Crc16Arc(f.data() + AT_LENGTH, length + CRC_UNCOUNTED);
  f[AT_CRC] = static_cast<std::uint8_t>(crc >> BYTE_BITS);
  f[AT_CRC + 1] = static_cast<std::uint8_t>(crc & LOW_BYTE);
  return f;
}

// The type must come with bit 7 clear, as it is passed on unchanged and Parse would read a set bit
// as the module's direction.
Bytes ServiceFrame(std::uint8_t type, std::uint8_t seq, std::uint8_t ack, const Bytes& payload) {
  return WireFrame(type, seq, ack, payload);
}

Bytes ModuleFrame(std::uint8_t type, std::uint8_t seq, std::uint8_t ack, const Bytes& payload) {
  return WireFrame(static_cast<std::uint8_t>(type | WIRE_FROM_MODULE), seq, ack, payload);
}

// The token's byte order is the reverse of the header's: 0x0201 becomes 0x01, 0x02. No terminator
// follows the text.
Bytes DataPayload(std::uint16_t token, const std::string& text) {
  Bytes payload = {static_cast<std::uint8_t>(token & LOW_BYTE),
                   static_cast<std::uint8_t>(token >> BYTE_BITS)};
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

void FrameSplitter::Add(const std::uint8_t* bytes, std::size_t count) {
  buffer_.insert(buffer_.end(), bytes, bytes + count);
}

// An empty result means more bytes are needed; a started frame stays in the buffer for the next
// Add. One Add may complete several frames, so callers repeat Next until it is empty.
std::optional<Frame> FrameSplitter::Next() {
  for (;;) {
    const auto start = std::find(buffer_.begin(), buffer_.end(), WIRE_START);
    buffer_.erase(buffer_.begin(), start);
    if (buffer_.size() < WIRE_HEAD) return std::nullopt;
    // The total is at least 6 even for L = 0, so the erase below always removes bytes and the loop
    // moves on.
    const std::size_t total = BigEndian16(buffer_.data() + AT_LENGTH) + LENGTH_UNCOUNTED;
    if (buffer_.size() < total) return std::nullopt;
    std::optional<Frame> frame;
    // A length too short to hold a type announces no frame: its bytes are passed over.
    if (total > AT_TYPE) frame = Parse(buffer_.data(), total);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    if (frame) return frame;
  }
}

std::vector<Frame> SplitFrames(const Bytes& bytes, Sender sender) {
  const bool fromModule = sender == Sender::kModule;
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // This comes before the length is read, so that the header's bytes are known to be there.
    if (bytes.size() - at < WIRE_OVERHEAD || bytes[at] != WIRE_START) {
      ADD_FAILURE() << "no frame at offset " << at;
      break;
    }
    const std::size_t total = BigEndian16(bytes.data() + at + AT_LENGTH) + LENGTH_UNCOUNTED;
    if (total < WIRE_OVERHEAD) {
      ADD_FAILURE() << "frame at offset " << at << " has a length below its header's";
      break;
    }
    if (at + total > bytes.size()) {
      ADD_FAILURE() << "frame at offset " << at << " is cut short";
      break;
    }
    Frame frame = Parse(bytes.data() + at, total);
    // The three checks above end the split because no next frame can be located. From here on the
    // boundary is known, so a faulty frame is reported, still returned, and the split goes on
    // after it.
    EXPECT_TRUE(frame.crcGood) << "frame at offset " << at << " has a wrong CRC";
    EXPECT_TRUE(frame.endGood) << "frame at offset " << at << " has no end byte";
    EXPECT_EQ(frame.fromModule, fromModule)
        << "frame at offset " << at << ": the module's frames have bit 7 set, the service's not";
    frames.push_back(std::move(frame));
    at += total;
  }
  return frames;
}

}  // namespace t7::kit
