// The tests' frame kit: its CRC and frames against known bytes, and the faults its splitters
// must see, since every suite's expectations rest on them.
#include "frame_kit.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace t7::kit {
namespace {

TEST(FrameKit, CrcHasTheCheckValueOfCrc16Arc) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc16Arc(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0xBB3D);
  // With a count of 0 the pointer is not read and the register's starting value, 0, comes back.
  EXPECT_EQ(Crc16Arc(nullptr, 0), 0);
}

TEST(FrameKit, BuildsKnownFramesByteForByte) {
  // With no payload L is 3, the type byte is 0x24 | 0x80 = 0xA4, and the CRC 0x1710 stands high
  // byte first.
  EXPECT_EQ(ModuleFrame(0x24, 127, 127),
            (Bytes{0x5A, 0x17, 0x10, 0x00, 0x03, 0x7F, 0x7F, 0xA4, 0x0D}));
  EXPECT_EQ(ModuleFrame(0x20, 16, 127, {0x61, 0x62}),
            (Bytes{0x5A, 0x19, 0x70, 0x00, 0x05, 0x10, 0x7F, 0xA0, 0x61, 0x62, 0x0D}));
  const Bytes service = ServiceFrame(0x20, 16, 127, DataPayload(0x0201, "a"));
  EXPECT_EQ(service[AT_TYPE], 0x20);
  EXPECT_EQ(Bytes(service.begin() + AT_PAYLOAD, service.end() - 1), (Bytes{0x01, 0x02, 'a'}));
}

// The receiver's way: noise skipped, a frame whole only once all its bytes came, whatever the
// chunks; a length that holds no type passed over; a bad CRC reported, not hidden.
TEST(FrameKit, SplitterTakesWholeFramesFromAnyChunks) {
  const Bytes data = ModuleFrame(0x20, 16, 127, DataPayload(7, "echo"));
  Bytes corrupt = ServiceFrame(0x24, 17, 16);
  // The bit is flipped after the CRC was computed, so the stored CRC no longer matches while
  // length and end byte stay right.
  corrupt[AT_SEQ] ^= 0x01;
  // The seven bytes in the middle start like a frame with L = 1, a total of 7, which ends before a
  // type byte. They must vanish without yielding a frame or swallowing the next one.
  const Bytes stream =
      Concat({{0x00, 0x0D}, data, {0x5A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, corrupt});
  // The cut runs from 0 to the stream's full size, so an empty first chunk and an empty second
  // chunk are both tried.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameSplitter splitter;
    splitter.Add(stream.data(), cut);
    std::vector<Frame> frames;
    while (auto frame = splitter.Next()) frames.push_back(*frame);
    splitter.Add(stream.data() + cut, stream.size() - cut);
    while (auto frame = splitter.Next()) frames.push_back(*frame);
    // This must stop the test on a mismatch, since the lines below index both frames.
    ASSERT_EQ(frames.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(frames[0].type, 0x20);
    EXPECT_TRUE(frames[0].fromModule);
    EXPECT_EQ(frames[0].seq, 16);
    EXPECT_EQ(frames[0].ack, 127);
    EXPECT_EQ(frames[0].payload, DataPayload(7, "echo"));
    EXPECT_TRUE(frames[0].crcGood && frames[0].endGood);
    EXPECT_EQ(frames[1].type, 0x24);
    EXPECT_FALSE(frames[1].fromModule);
    EXPECT_FALSE(frames[1].crcGood) << "cut at " << cut;
  }
}

TEST(FrameKit, StrictSplitFailsOnAnythingButValidFramesOfTheSender) {
  const Bytes ack = ServiceFrame(0x24, 127, 127);
  struct Case {
    const char* what;
    Bytes stream;
    const char* failure;
  };
  Bytes badCrc = ack;
  badCrc[AT_ACK] ^= 0x40;
  Bytes noEnd = ack;
  // The end byte lies outside the CRC, so this breaks the end check alone.
  noEnd.back() = 0x0A;
  const Bytes data = ServiceFrame(0x20, 16, 127, DataPayload(1, "abcdef"));
  // EXPECT_NONFATAL_FAILURE wants exactly one failure, so each stream breaks one rule. The first
  // good frame is 9 bytes long, which puts the stray byte at offset 9. The cut payload leaves 14
  // of 17 bytes, enough to get past the header check.
  const Case cases[] = {
      {"a stray byte between frames", Concat({ack, {0x00}, ack}), "no frame at offset 9"},
      {"fewer bytes than a header", Bytes(ack.begin(), ack.end() - 1), "no frame at offset 0"},
      {"a payload cut short", Bytes(data.begin(), data.end() - 3), "is cut short"},
      {"a length below the header's",
       {0x5A, 0, 0, 0, 0x01, 0x7F, 0x7F, 0x24, 0x0D},
       "length below"},
      {"a wrong CRC", badCrc, "wrong CRC"},
      {"no end byte", noEnd, "no end byte"},
      {"the other sender's frame", ModuleFrame(0x24, 127, 127), "bit 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NONFATAL_FAILURE(SplitFrames(c.stream, Sender::kService), c.failure);
  }
  // The counterpart to the cases: two good frames back to back split without a failure.
  EXPECT_EQ(SplitFrames(Concat({ack, ack}), Sender::kService).size(), 2u);
}

}  // namespace
}  // namespace t7::kit
