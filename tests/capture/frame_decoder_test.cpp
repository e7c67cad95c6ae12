// The record decoder: the frames of the link's own worked examples, damage, and records that are
// not whole frames.
#include "capture/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/decode_input.h"
#include "frame_kit.h"
#include "link/constants.h"

namespace t7::capture {
namespace {

// Checks how one captured record, given as hex text, is turned into a DecodedRecord. Each test
// builds bytes, runs DecodeRecord over them and compares the resulting fields. Hex and Decode
// carry most of the cases, while the INIT test assembles its frame with kit::ModuleFrame.
// Undamaged frames come first, then a bad CRC, payloads by type, and records that are short,
// over-long or plain text. The last test exercises ParseHex directly, on which the hex cases
// depend.
std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(ParseHex(text, bytes, nullptr)) << text;
  return bytes;
}

DecodedRecord Decode(const std::string& text) {
  const auto bytes = Hex(text);
  // Empty text gives size 0, and data() may then be null, so DecodeRecord has to accept an empty
  // record.
  return DecodeRecord(bytes.data(), bytes.size());
}

TEST(DecodeRecord, WorkedFrames) {
  struct Case {
    const char* hex;
    const char* type;
    int seq, ack, length;
    std::uint16_t crc;
    bool fromModule;
  };
  // The CRC and the length are written high byte first: 19 70 is 0x1970 and 00 05 is 5, which
  // counts seq, ack, type and two payload bytes but not the 0x0D. The first two frames differ only
  // in the type byte's top bit (A0 against 20) and the CRC; that bit decides fromModule.
  const Case cases[] = {
      {"5A 19 70 00 05 10 7F A0 61 62 0D", "DATA", 16, 127, 5, 0x1970, true},
      {"5A F1 71 00 05 10 7F 20 61 62 0D", "DATA", 16, 127, 5, 0xF171, false},
      {"5A 17 10 00 03 7F 7F A4 0D", "ACK", 127, 127, 3, 0x1710, true},
  };
  for (const Case& c : cases) {
    const DecodedRecord r = Decode(c.hex);
    EXPECT_EQ(r.kind, RecordKind::kFrame) << c.hex;
    EXPECT_EQ(TypeName(r), c.type) << c.hex;
    EXPECT_EQ(r.seq, c.seq) << c.hex;
    EXPECT_EQ(r.ack, c.ack) << c.hex;
    EXPECT_EQ(r.length, c.length) << c.hex;
    EXPECT_EQ(r.crc, c.crc) << c.hex;
    EXPECT_EQ(r.crcExpected, c.crc) << c.hex;
    EXPECT_EQ(r.crcStatus, CrcStatus::kGood) << c.hex;
    EXPECT_EQ(r.fromModule, c.fromModule) << c.hex;
    EXPECT_TRUE(r.endByte) << c.hex;
    EXPECT_TRUE(r.problem.empty()) << c.hex << ": " << r.problem;
  }
  const DecodedRecord data = Decode(cases[0].hex);
  ASSERT_TRUE(data.token);
  EXPECT_EQ(*data.token, 0x6261);  // low byte first
  // The two payload bytes were taken as the token, so none are left as data.
  EXPECT_TRUE(data.data.empty());
}

TEST(DecodeRecord, OneFlippedBitIsABadCrcWithTheExpectedValue) {
  // The ACK above with its ack byte changed from 0x7F to 0x7E.
  const DecodedRecord r = Decode("5A 17 10 00 03 7F 7E A4 0D");
  // A bad CRC does not stop decoding: the received CRC and the changed ack are still reported.
  EXPECT_EQ(r.crcStatus, CrcStatus::kBad);
  EXPECT_EQ(r.crc, 0x1710);
  EXPECT_NE(r.crcExpected, 0x1710);
  EXPECT_EQ(r.ack, 0x7E);
}

TEST(DecodeRecord, PayloadsByType) {
  const DecodedRecord nak = Decode("5A 5C 63 00 04 7F 7F A5 01 0D");
  ASSERT_TRUE(nak.nakReason);
  EXPECT_EQ(NakReasonName(*nak.nakReason), "BAD_CRC");
  EXPECT_EQ(nak.crcStatus, CrcStatus::kGood);

  const DecodedRecord release = Decode("5A 9C 07 00 04 7F 7F 29 01 0D");
  EXPECT_EQ(TypeName(release), "LINK_CONTROL");
  ASSERT_TRUE(release.subcode);
  EXPECT_EQ(*release.subcode, LINK_CONTROL_RELEASE);
  EXPECT_NE(Summary(release).find("line released"), std::string::npos);

  const DecodedRecord game = Decode("5A CC 67 00 04 7F 7F A8 01 0D");
  EXPECT_EQ(TypeName(game), "GAME");
  EXPECT_EQ(game.crcStatus, CrcStatus::kGood);
  EXPECT_EQ(game.subcode, GAME_LEAVE);

  // Bytes B1 47 would be a length of 45383, so this frame is known by its bytes and gets no CRC
  // verdict. It counts as from the module although its type byte, 28, has the top bit clear.
  const DecodedRecord ret = Decode("5A C1 4D B1 47 7F 7F 28 02 0D");
  EXPECT_EQ(ret.kind, RecordKind::kReturnFrame);
  EXPECT_EQ(TypeName(ret), "RETURN");
  EXPECT_EQ(ret.crcStatus, CrcStatus::kNone);
  EXPECT_TRUE(ret.fromModule);
}

TEST(DecodeRecord, InitRecordFields) {
  // An INIT frame built from a 64-byte record: flags 0x0201 at 18 (low byte first), speed code
  // 25 (33600 bit/s) at 48.
  std::vector<std::uint8_t> record(64, 0);
  record[INIT_FLAGS_OFFSET] = 0x01;
  record[INIT_FLAGS_OFFSET + 1] = 0x02;
  record[INIT_SPEED_OFFSET] = 25;
  const auto frame = kit::ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, record);
  const DecodedRecord r = DecodeRecord(frame.data(), frame.size());
  EXPECT_EQ(TypeName(r), "INIT");
  ASSERT_TRUE(r.init);
  EXPECT_EQ(r.init->recordBytes, 64u);
  EXPECT_EQ(r.init->flags, 0x0201);
  EXPECT_EQ(r.init->speedCode, 25);
  EXPECT_EQ(r.init->lineSpeed, 33600u);
}

TEST(DecodeRecord, RecordsThatAreNotWholeFrames) {
  struct Case {
    const char* hex;
    RecordKind kind;
    CrcStatus crc;
    const char* problem;  // a part of it; "" for none
  };
  // Length 3 needs 5 + 3 bytes before the end byte, so six bytes are cut short. 03 FB is 1019, one
  // above the limit. Out-of-range lengths count as a bad CRC, whereas bytes after a whole frame
  // leave its CRC good.
  const Case cases[] = {
      {"43 4F 4E 4E 45 43 54 0D", RecordKind::kText, CrcStatus::kNone, ""},
      {"5A 17", RecordKind::kFrame, CrcStatus::kNone, "header"},
      {"5A 17 10 00 03 7F", RecordKind::kFrame, CrcStatus::kNone, "cut short"},
      {"5A 00 00 03 FB", RecordKind::kFrame, CrcStatus::kBad, "above 1018"},
      {"5A 00 00 00 01 41 0D", RecordKind::kFrame, CrcStatus::kBad, "below 3"},
      // The service rejects a length field of 0 at its fifth byte, with nothing after it.
      {"5A 00 00 00 00", RecordKind::kFrame, CrcStatus::kBad, "below 3"},
      {"5A 00 00 00 02 41", RecordKind::kFrame, CrcStatus::kBad, "below 3"},
      {"5A 17 10 00 03 7F 7F A4 0D 41 41", RecordKind::kFrame, CrcStatus::kGood, "after"},
      {"", RecordKind::kText, CrcStatus::kNone, ""},
  };
  for (const Case& c : cases) {
    const DecodedRecord r = Decode(c.hex);
    EXPECT_EQ(r.kind, c.kind) << c.hex;
    EXPECT_EQ(r.crcStatus, c.crc) << c.hex;
    // Searching for an empty string succeeds in any text, so "no problem" needs its own check.
    if (*c.problem == '\0') {
      EXPECT_TRUE(r.problem.empty()) << c.hex;
    } else {
      EXPECT_NE(r.problem.find(c.problem), std::string::npos) << c.hex << ": " << r.problem;
    }
  }
}

TEST(ParseHex, SeparatorsAndMistakes) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(ParseHex("5a:17,10 00", bytes, nullptr));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x5A, 0x17, 0x10, 0x00}));
  std::string error;
  // A lone digit fails, and so does a separator between the two digits of a byte.
  EXPECT_FALSE(ParseHex("5A 1", bytes, &error));
  EXPECT_FALSE(ParseHex("5 A", bytes, &error));
  EXPECT_FALSE(ParseHex("5G", bytes, &error));
  EXPECT_NE(error.find("'G'"), std::string::npos);
}

}  // namespace
}  // namespace t7::capture
