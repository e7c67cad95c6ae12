// The frame codec: layout, CRC-16/ARC, the sequence cycle and validation.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_util.h"

namespace t7test {
namespace {

using t7::BuildFrame;
using t7::FrameCrc;
using t7::FrameLength;
using t7::NextSeq;
using t7::ValidateFrame;

// The 0xEE filler makes a byte that BuildFrame fails to write show up in the comparison. The
// buffer has the exact frame size, payload plus nine, so two payload bytes give eleven.
Bytes Built(std::uint8_t type, std::uint8_t seq, std::uint8_t ack, const Bytes& payload) {
  Bytes buffer(payload.size() + 9, 0xEE);
  BuildFrame(buffer.data(), type, seq, ack, payload.data(),
             static_cast<std::uint16_t>(payload.size()));
  return buffer;
}

// 0xBB3D is the standard check value of CRC-16/ARC over the nine ASCII digits. The count is
// signed, and a zero or negative one must give 0, the starting value of the CRC.
TEST(FrameCrc, CheckValueAndEmptyRuns) {
  const std::string digits = "123456789";
  EXPECT_EQ(FrameCrc(reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0xBB3D);
  const std::uint8_t byte = 0x41;
  EXPECT_EQ(FrameCrc(&byte, 0), 0);
  EXPECT_EQ(FrameCrc(&byte, -5), 0);
}

TEST(FrameCrc, AgreesWithBitwiseCrcOnEveryByteValue) {
  for (int v = 0; v < 256; ++v) {
    // Each value stands first in one run and last in another, so it is looked up both from a zero
    // CRC and after two other bytes.
    const Bytes run = {static_cast<std::uint8_t>(v), 0x5A, static_cast<std::uint8_t>(255 - v)};
    EXPECT_EQ(FrameCrc(run.data(), 3), Crc16Arc(run.data(), 3)) << v;
  }
}

// Runs long enough for the eight-byte steps, every tail length after them, and a copy split at
// every point (the receiver feeds the body in pieces of any size).
TEST(FrameCrc, AgreesWithBitwiseCrcOnEveryLengthAndSplit) {
  Bytes run(70);
  for (std::size_t i = 0; i < run.size(); ++i) {
    // 151 is odd, so the 70 bytes are all different modulo 256 and a swapped or skipped byte
    // changes the data.
    run[i] = static_cast<std::uint8_t>(i * 151 + 7);
  }
  for (std::size_t count = 0; count <= run.size(); ++count) {
    const std::uint16_t expected = Crc16Arc(run.data(), count);
    EXPECT_EQ(FrameCrc(run.data(), static_cast<std::int32_t>(count)), expected) << count;
    for (std::size_t split = 0; split <= count; ++split) {
      Bytes copy(count, 0xEE);
      std::uint16_t crc =
          t7::FrameCrcCopy(0, copy.data(), run.data(), static_cast<std::int32_t>(split));
      // The CRC of the first piece seeds the second. With split 0 or split equal to count one
      // piece is empty, and it has to pass the CRC through unchanged.
      crc = t7::FrameCrcCopy(crc, copy.data() + split, run.data() + split,
                             static_cast<std::int32_t>(count - split));
      ASSERT_EQ(crc, expected) << count << " split at " << split;
      ASSERT_TRUE(std::equal(copy.begin(), copy.end(), run.begin())) << count;
    }
  }
}

// In the first frame the payload is 2 bytes, so the length field is 00 05: seq, ack, type and
// payload. Bytes 1 and 2 hold the CRC, high byte first, and type 0x20 goes out as 0xA0 because bit
// 7 marks the module's own frames. The second frame has no payload, so its length is 3 and its
// size 9.
TEST(BuildFrame, KnownFramesByteForByte) {
  struct Case {
    std::uint8_t type, seq, ack;
    Bytes payload;
    Bytes expected;
  };
  const Case cases[] = {
      {0x20,
       16,
       127,
       {0x61, 0x62},
       {0x5A, 0x19, 0x70, 0x00, 0x05, 0x10, 0x7F, 0xA0, 0x61, 0x62, 0x0D}},
      {0x24, 127, 127, {}, {0x5A, 0x17, 0x10, 0x00, 0x03, 0x7F, 0x7F, 0xA4, 0x0D}},
  };
  for (const Case& c : cases) {
    const Bytes f = Built(c.type, c.seq, c.ack, c.payload);
    EXPECT_EQ(Hex(f), Hex(c.expected));
    // FrameLength works from the length field alone, adding 6 bytes for start, CRC, length and
    // end: 5 gives 11, 3 gives 9.
    EXPECT_EQ(FrameLength(f.data()), c.expected.size());
  }
}

// 119 payload bytes make a frame of 128, so index 127 holds the end byte and index 128 must still
// be filler.
TEST(BuildFrame, WritesExactlyNPlusNineBytes) {
  const Bytes payload(119, 0x33);
  Bytes buffer(200, 0xEE);
  BuildFrame(buffer.data(), 0x20, 20, 30, payload.data(), 119);
  EXPECT_EQ(buffer[127], 0x0D);
  EXPECT_EQ(buffer[128], 0xEE);
  EXPECT_EQ(Hex(Bytes(buffer.begin(), buffer.begin() + 128)), Hex(Mod(0x20, 20, 30, payload)));
}

// The working cycle is 16 to 127, which is 112 numbers, and 127 wraps to 16. Values below 16 count
// up into it, the sampled values from 128 to 254 fall back to 16, and 255 wraps to 0.
TEST(NextSeq, OverItsTable) {
  const std::pair<int, int> cases[] = {{0, 1},    {15, 16},  {16, 17},  {126, 127}, {127, 16},
                                       {128, 16}, {200, 16}, {254, 16}, {255, 0}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(NextSeq(static_cast<std::uint8_t>(in)), out) << in;
  }
}

// ValidateFrame reports a rejected frame to the host, so each test gets its own double and checks
// both the verdict and the lines logged.
class ValidateTest : public ::testing::Test {
 protected:
  t7::testhost::HostDouble host;
};

TEST_F(ValidateTest, ServiceFrameIsOkAndItsOwnFrameIsAReflection) {
  const Bytes service = {0x5A, 0xF1, 0x71, 0x00, 0x05, 0x10, 0x7F, 0x20, 0x61, 0x62, 0x0D};
  EXPECT_EQ(ValidateFrame(host, service.data()), t7::FRAME_OK);
  EXPECT_EQ(host.TakeLines(), Lines{});
  Bytes built(service.size());
  BuildFrame(built.data(), 0x20, 0x10, 0x7F, &service[8], 2, t7::FrameDirection::kFromService);
  EXPECT_EQ(Hex(built), Hex(service));  // the same frame from the codec, bit 7 clear

  // The same fields built in the default direction have type 0xA0 and a matching CRC, so only bit
  // 7 tells this frame from the service's. The log line leaves out the final byte: 10 of 11.
  const Bytes own = Built(0x20, 16, 127, {0x61, 0x62});
  EXPECT_EQ(ValidateFrame(host, own.data()), t7::FRAME_REFLECTED);
  EXPECT_EQ(host.TakeLines(), Lines{"DiagEvent 26 " + Hex(own.data(), 10)});
}

// Every single-bit flip of the CRC, length-covered header, type and payload is caught.
TEST_F(ValidateTest, EverySingleBitFlipIsABadCrc) {
  const Bytes good = Svc(0x20, 16, 127, {0x61, 0x62, 0x63});
  // Offsets 1-2 (CRC) and 5 to the last payload byte; the length field is flipped below.
  for (std::size_t offset = 1; offset + 1 < good.size(); ++offset) {
    if (offset == 3 || offset == 4) continue;
    for (int bit = 0; bit < 8; ++bit) {
      Bytes f = good;
      f[offset] = static_cast<std::uint8_t>(f[offset] ^ (1 << bit));
      // Flipping bit 7 of the type byte also makes the frame look like the module's own, yet the
      // verdict stays a bad CRC because the CRC is judged before the direction.
      EXPECT_EQ(ValidateFrame(host, f.data()), t7::FRAME_BAD_CRC) << offset << "/" << bit;
      EXPECT_EQ(host.TakeLines(), Lines{"DiagEvent 27 " + Hex(f.data(), 11)})
          << offset << "/" << bit;
    }
  }
}

TEST_F(ValidateTest, LengthFieldFlipsAreBadCrcs) {
  // A smaller length field that stays within the buffer changes the bytes the CRC covers.
  const Bytes good = Svc(0x20, 16, 127, {0x61, 0x62, 0x63});
  // The true length is 6. A field of 7 stretches the CRC over the end byte at offset 11, the last
  // byte of this 12-byte buffer; a larger one would make the validator read past it.
  for (std::uint8_t length : Bytes{3, 4, 7}) {
    Bytes f = good;
    f[4] = length;
    EXPECT_EQ(ValidateFrame(host, f.data()), t7::FRAME_BAD_CRC) << int{length};
    EXPECT_EQ(host.TakeLines(), Lines{"DiagEvent 27 " + Hex(f.data(), length + 5u)});
  }
}

// The CRC runs from offset 3 to the last byte before the end byte, so offsets 0 and 8 of this
// empty frame lie outside it.
TEST_F(ValidateTest, StartAndEndBytesAreNotJudged) {
  Bytes f = Svc(0x24, 127, 127);
  f[0] = 0x00;
  f[8] = 0x77;
  EXPECT_EQ(ValidateFrame(host, f.data()), t7::FRAME_OK);
  EXPECT_EQ(host.TakeLines(), Lines{});
}

// Both faults are present here; code 27 rather than 26 in the log shows that the CRC verdict wins.
TEST_F(ValidateTest, ReflectedFrameWithBadCrcIsABadCrc) {
  Bytes f = Mod(0x24, 127, 127);
  f[2] = static_cast<std::uint8_t>(f[2] ^ 1);
  EXPECT_EQ(ValidateFrame(host, f.data()), t7::FRAME_BAD_CRC);
  EXPECT_EQ(host.TakeLines(), Lines{"DiagEvent 27 " + Hex(f.data(), 8)});
}

// Length fields below 3 announce no whole header: rejected as a bad CRC whatever the CRC,
// logged as L + 5 bytes.
TEST_F(ValidateTest, LengthFieldsBelowThreeAreBadCrcsWhateverTheCrc) {
  for (std::uint8_t length : Bytes{0, 1, 2}) {
    Bytes f = {0x5A, 0, 0, 0x00, length, 0x7F, 0x7F, 0x24, 0};
    // The CRC covers length + 2 bytes from offset 3, so length 2 covers the length field, seq and
    // ack but not the type. Since the stored CRC matches, only the length can cause the rejection.
    const std::uint16_t crc = Crc16Arc(f.data() + 3, length + 2u);  // a CRC that would match
    f[1] = static_cast<std::uint8_t>(crc >> 8);
    f[2] = static_cast<std::uint8_t>(crc & 0xFF);
    EXPECT_EQ(ValidateFrame(host, f.data()), t7::FRAME_BAD_CRC) << int{length};
    EXPECT_EQ(host.TakeLines(), Lines{"DiagEvent 27 " + Hex(f.data(), length + 5u)});
  }
}

// Bytes 3 and 4 are B1 47, where BuildFrame would write 00 04 for one payload byte, so the frame
// is checked as a constant and not against a built one.
TEST(ReturnFrame, IsTheFixedTenBytes) {
  EXPECT_EQ(Hex(t7::RETURN_FRAME, t7::RETURN_FRAME_LENGTH), "hex:5ac14db1477f7f28020d");
}

}  // namespace
}  // namespace t7test
