// The service's frame builder and scanner.
#include "service/service_frame.h"

#include <gtest/gtest.h>

#include "wire.h"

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
  EXPECT_EQ(kinds, (std::vector{ScanKind::Frame, ScanKind::Frame}));
  EXPECT_EQ(scanner.textBytes(), text.size() + 2) << "the text and the frames' end bytes";
}

TEST(FrameScanner, ReturnFrameIsKnownByItsBytesAlone) {
  const Bytes returnFrame(RETURN_FRAME, RETURN_FRAME + RETURN_FRAME_LENGTH);
  FrameScanner scanner;
  EXPECT_EQ(ScanAll(scanner, returnFrame), std::vector{ScanKind::ReturnFrame});

  // The same first five bytes and then others: its length field is far above the limit.
  Bytes other = returnFrame;
  other[8] = 0x01;
  FrameScanner second;
  const auto kinds = ScanAll(second, Concat({other, ModuleFrame(FRAME_ACK, 127, 127)}));
  EXPECT_EQ(kinds, (std::vector{ScanKind::TooLong, ScanKind::Frame}));
}

TEST(FrameScanner, ShortLengthFieldsAreRejected) {
  for (std::uint16_t length : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}}) {
    Bytes frame = ModuleFrame(FRAME_ACK, 127, 127);
    WriteBigEndian16(frame.data() + OFFSET_LENGTH, length);
    FrameScanner scanner;
    EXPECT_EQ(ScanAll(scanner, frame), std::vector{ScanKind::BadCrc}) << length;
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
  EXPECT_EQ(result.kind, ScanKind::Timeout);
  ASSERT_TRUE(scanner.Next(result));
  EXPECT_EQ(result.kind, ScanKind::Frame);
}

}  // namespace
}  // namespace t7::service
