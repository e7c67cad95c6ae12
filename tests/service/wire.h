// wire.h: frames as the module writes them, and the service's output split into frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "link/frame.h"
#include "service/service_frame.h"

namespace t7::service::testing {

using Bytes = std::vector<std::uint8_t>;

// ModuleFrame: a frame of the module's direction (type byte with bit 7 set), built by the link's
// own codec.
inline Bytes ModuleFrame(std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                         const Bytes& payload = {}) {
  Bytes frame(payload.size() + FRAME_OVERHEAD);
  BuildFrame(frame.data(), type, seq, ack, payload.data(),
             static_cast<std::uint16_t>(payload.size()));
  return frame;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct WireFrame {
  std::uint8_t type;  // without the direction bit
  std::uint8_t seq;
  std::uint8_t ack;
  Bytes payload;
};

// SplitFrames: the service's output as frames; fails the test on anything that is not a valid
// frame of the service's direction.
inline std::vector<WireFrame> SplitFrames(const Bytes& bytes) {
  std::vector<WireFrame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < FRAME_OVERHEAD || bytes[at] != FRAME_START) {
      ADD_FAILURE() << "no frame at offset " << at;
      break;
    }
    const std::uint8_t* frame = bytes.data() + at;
    const std::uint16_t length = ReadBigEndian16(frame + OFFSET_LENGTH);
    const std::size_t total = length + LENGTH_EXTRA;
    if (at + total > bytes.size()) {
      ADD_FAILURE() << "frame at offset " << at << " is cut short";
      break;
    }
    EXPECT_EQ(FrameCrc(frame + OFFSET_LENGTH, length + CRC_EXTRA),
              ReadBigEndian16(frame + OFFSET_CRC));
    EXPECT_FALSE(IsFromModule(frame[OFFSET_TYPE])) << "service frames have bit 7 clear";
    EXPECT_EQ(frame[total - 1], FRAME_END);
    frames.push_back({TypeCode(frame[OFFSET_TYPE]), frame[OFFSET_SEQ], frame[OFFSET_ACK],
                      Bytes(frame + OFFSET_PAYLOAD, frame + total - 1)});
    at += total;
  }
  return frames;
}

}  // namespace t7::service::testing
