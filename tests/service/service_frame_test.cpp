// The service's frame builder and scanner.
#include "service/service_frame.h"

#include <gtest/gtest.h>

#include "link/frame.h"
#include "service_wire.h"

namespace t7::service {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::ModuleFrame;

TEST(ServiceFrame, DataFrameAsTheServiceSendsIt) {
  Bytes out;
  const Bytes payload = {0x61, 0x62};
  AppendServiceFrame(out, FRAME_DATA, 16, 127, payload);
  EXPECT_EQ(out, (Bytes{0x5A, 0xF1, 0x71, 0x00, 0x05, 0x10, 0x7F, 0x20, 0x61, 0x62, 0x0D}));
  AppendServiceFrame(out, FRAME_ACK, 127, 127, {});
  EXPECT_EQ(out.size(), 11u + 9u) << "frames are appended";
}

TEST(ServiceFrame, AbsoluteNumbersMapOntoTheSequenceCycle) {
  const std::pair<std::int64_t, std::uint8_t> cases[] = {
      {ABS_NONE, 127}, {0, 16}, {1, 17}, {111, 127}, {112, 16}, {223, 127}, {224, 16}};
  for (const auto& [number, seq] : cases) EXPECT_EQ(SeqOf(number), seq) << number;
}

std::vector<ScanKind> ScanAll(FrameScanner& scanner, const Bytes& bytes) {
  scanner.Push(bytes.data(), bytes.size());
  std::vector<ScanKind> kinds;
  ScanResult result;
  while (scanner.Next(result)) kinds.push_back(result.kind);
  return kinds;
}

TEST(FrameScanner, FindsFramesAmongText) {
  FrameScanner scanner;
  const Bytes text = {'C', 'O', 'N', 'N', 'E', 'C', 'T', '\r', '\n'};
  const auto kinds = ScanAll(scanner, Concat({text, ModuleFrame(FRAME_ACK, 127, 127),
                                              ModuleFrame(FRAME_NAK, 127, 127, {1})}));
  EXPECT_EQ(kinds, (std::vector{ScanKind::kFrame, ScanKind::kFrame}));
  EXPECT_EQ(scanner.textBytes(), text.size() + 2) << "the text and the frames' end bytes";
}

TEST(FrameScanner, ReturnFrameIsKnownByItsBytesAlone) {
  const Bytes returnFrame(RETURN_FRAME, RETURN_FRAME + RETURN_FRAME_LENGTH);
  FrameScanner scanner;
  EXPECT_EQ(ScanAll(scanner, returnFrame), std::vector{ScanKind::kReturnFrame});

  // The same first five bytes and then others: its length field is far above the limit.
  Bytes other = returnFrame;
  other[8] = 0x01;
  FrameScanner second;
  const auto kinds = ScanAll(second, Concat({other, ModuleFrame(FRAME_ACK, 127, 127)}));
  EXPECT_EQ(kinds, (std::vector{ScanKind::kTooLong, ScanKind::kFrame}));
}

TEST(FrameScanner, ShortLengthFieldsAreRejected) {
  for (std::uint16_t length : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}}) {
    Bytes frame = ModuleFrame(FRAME_ACK, 127, 127);
    WriteBigEndian16(frame.data() + OFFSET_LENGTH, length);
    FrameScanner scanner;
    EXPECT_EQ(ScanAll(scanner, frame), std::vector{ScanKind::kBadCrc}) << length;
  }
}

TEST(FrameScanner, AbandonedFrameIsSearchedAgainAfterItsStartByte) {
  FrameScanner scanner;
  const Bytes frame = ModuleFrame(FRAME_ACK, 127, 127);
  // A start byte that never completes, followed by a whole frame that it swallowed.
  Bytes bytes = {FRAME_START, 0x00, 0x00, 0x03, 0xF0};
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  EXPECT_TRUE(ScanAll(scanner, bytes).empty());
  EXPECT_TRUE(scanner.InFrame());
  ScanResult result;
  ASSERT_TRUE(scanner.Abandon(result));
  EXPECT_EQ(result.kind, ScanKind::kTimeout);
  ASSERT_TRUE(scanner.Next(result));
  EXPECT_EQ(result.kind, ScanKind::kFrame);
}

// Noise: reproducible bytes of a plain LCG, as a line's noise or a careless client would send.
Bytes Noise(std::size_t count, std::uint32_t seed) {
  Bytes bytes(count);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

// Bytes that claim the longest frame at every fifth byte: checking each claim in full would cost
// about 200 checked bytes per byte received. Whatever the input, the checks stay within the
// credit its bytes earn, and the module's own frames among noise (their payload all start
// bytes) are all found.
TEST(FrameScanner, NoInputCostsMoreChecksThanItsBytesEarn) {
  const Bytes claim = {FRAME_START, 0x11, 0x22, 0x03, 0xFA};  // length field 1018
  Bytes hostile;
  while (hostile.size() < 64 * 1024) hostile.insert(hostile.end(), claim.begin(), claim.end());
  const Bytes frame = ModuleFrame(FRAME_DATA, SEQ_FIRST, SEQ_INITIAL,
                                  Bytes(MAX_LENGTH_FIELD - MIN_LENGTH_FIELD, FRAME_START));
  Bytes framesInNoise;
  constexpr std::size_t FRAMES = 64;
  for (std::size_t i = 0; i < FRAMES; ++i) {
    framesInNoise = Concat({framesInNoise, Noise(300, static_cast<std::uint32_t>(i)), frame});
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t frames;  // valid frames in it
  };
  const Case cases[] = {
      {"longest claims at every fifth byte", hostile, 0},
      {"noise", Noise(64 * 1024, 7), 0},
      {"the longest frames among noise", framesInNoise, FRAMES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameScanner scanner;
    std::size_t found = 0;
    for (std::size_t at = 0; at < c.bytes.size(); at += 1024) {  // in chunks, as a socket reads
      const Bytes chunk(
          c.bytes.begin() + static_cast<std::ptrdiff_t>(at),
          c.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1024, c.bytes.size())));
      for (const ScanKind kind : ScanAll(scanner, chunk)) {
        found += kind == ScanKind::kFrame;
      }
    }
    EXPECT_EQ(found, c.frames);
    EXPECT_LE(scanner.checkedBytes(), CHECK_CREDIT_BANK + CHECK_CREDIT_PER_BYTE * c.bytes.size());
  }
}

}  // namespace
}  // namespace t7::service
