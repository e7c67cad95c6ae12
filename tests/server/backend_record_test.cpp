// The backend's records: what the encoder writes is what the decoder gives back, however the
// bytes are split; lengths and kinds a backend must not send are refused at once.
#include "server/backend_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t7::service {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A stream of every kind, with an empty body, a longest block and a reason cut to the limit.
struct Stream {
  std::vector<Record> records;
  Bytes bytes;
};

Stream EveryKind() {
  Stream stream;
  const auto add = [&stream](RecordKind kind, const Bytes& body) {
    stream.records.push_back({kind, body});
    AppendRecord(stream.bytes, kind, body);
  };
  add(RecordKind::kUp, Bytes(64, 0x11));
  add(RecordKind::kBlock, BlockRecordBody(Text("\x01\x02hello")));
  add(RecordKind::kBlock, Bytes(MAX_RECORD_BODY, 0xA5));
  add(RecordKind::kReleased, {});
  add(RecordKind::kRestored, {});
  add(RecordKind::kBlock, Bytes{0x00, 0x07});  // a token and no data
  add(RecordKind::kEnded, Text("the client went"));
  return stream;
}

// Decode: every record found when the stream arrives in the given pieces.
std::vector<Record> Decode(const Bytes& bytes, const std::vector<std::size_t>& cuts,
                           DecodeStatus* last = nullptr) {
  RecordDecoder decoder;
  std::vector<Record> found;
  std::size_t from = 0;
  DecodeStatus status = DecodeStatus::kNeedMore;
  auto pieces = cuts;
  pieces.push_back(bytes.size());
  for (const std::size_t to : pieces) {
    decoder.Push(bytes.data() + from, to - from);
    from = to;
    Record record;
    while ((status = decoder.Next(record)) == DecodeStatus::kRecord) found.push_back(record);
  }
  if (last != nullptr) *last = status;
  return found;
}

void ExpectSame(const std::vector<Record>& want, const std::vector<Record>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].kind, got[i].kind) << "record " << i;
    EXPECT_EQ(want[i].body, got[i].body) << "record " << i;
  }
}

TEST(BackendRecordTest, AStreamSplitAtEveryOffsetGivesTheSameRecords) {
  const Stream stream = EveryKind();
  for (std::size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    DecodeStatus last;
    ExpectSame(stream.records, Decode(stream.bytes, {cut}, &last));
    EXPECT_EQ(last, DecodeStatus::kNeedMore);
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < stream.bytes.size(); ++cut) everyByte.push_back(cut);
  ExpectSame(stream.records, Decode(stream.bytes, everyByte));
}

TEST(BackendRecordTest, ABlockCarriesItsTokenHighByteFirstAndComesBackAsTheLinkHadIt) {
  const Bytes payload = {0x07, 0x01, 'h', 'i'};  // token 0x0107, low byte first on the link
  const Bytes body = BlockRecordBody(payload);
  EXPECT_EQ(body, (Bytes{0x01, 0x07, 'h', 'i'}));
  Bytes back;
  ASSERT_TRUE(BlockPayload(body, back));
  EXPECT_EQ(back, payload);
  EXPECT_FALSE(BlockPayload(Bytes{0x01}, back));

  Bytes wire;
  AppendRecord(wire, RecordKind::kBlock, body);
  EXPECT_EQ(wire, (Bytes{0x00, 0x05, 0x00, 0x01, 0x07, 'h', 'i'}));
}

TEST(BackendRecordTest, AnOverlongReasonIsCutToTheLongestBody) {
  Bytes wire;
  const std::string reason(MAX_RECORD_BODY + 100, 'x');
  AppendRecord(wire, RecordKind::kEnded, TextBytes(reason));
  EXPECT_EQ(wire.size(), RECORD_HEADER_BYTES + MAX_RECORD_BODY);
  const auto found = Decode(wire, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].body.size(), MAX_RECORD_BODY);
}

TEST(BackendRecordTest, HostileHeadersAreRefusedAtOnceAndForGood) {
  struct Case {
    const char* what;
    Bytes header;
    std::string error;
  };
  const std::size_t over = MAX_RECORD_LENGTH + 1;
  const Case cases[] = {
      {"length 0", {0x00, 0x00, 0x00}, "a record length of 0 (1 to 1016 allowed)"},
      {"one over the limit",
       {static_cast<std::uint8_t>(over >> 8), static_cast<std::uint8_t>(over & 0xFF), 0x00},
       "a record length of 1017 (1 to 1016 allowed)"},
      {"the largest length", {0xFF, 0xFF, 0x00}, "a record length of 65535 (1 to 1016 allowed)"},
      {"a kind beyond the Client record", {0x00, 0x01, 0x06}, "a record of unknown kind 6"},
      {"block without a token",
       {0x00, 0x02, 0x00, 0x01},
       "a block record of 1 byte, too short for a token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good record before it is still given; the bad header is refused without waiting for
    // the bytes it announces, and nothing after it is read.
    Bytes wire;
    AppendRecord(wire, RecordKind::kRestored, Bytes{});
    wire.insert(wire.end(), c.header.begin(), c.header.end());
    RecordDecoder decoder;
    decoder.Push(wire.data(), wire.size());
    Record record;
    ASSERT_EQ(decoder.Next(record), DecodeStatus::kRecord);
    EXPECT_EQ(record.kind, RecordKind::kRestored);
    EXPECT_EQ(decoder.Next(record), DecodeStatus::kRefused);
    EXPECT_EQ(decoder.error(), c.error);
    Bytes good;
    AppendRecord(good, RecordKind::kUp, Bytes{});
    decoder.Push(good.data(), good.size());
    EXPECT_EQ(decoder.Next(record), DecodeStatus::kRefused);
    EXPECT_EQ(decoder.Buffered(), 0u) << "a refused stream holds no memory";
  }
}

// What t7 serve sends a backend: a Client record too, and nothing beyond it.
TEST(BackendRecordTest, TheStreamToABackendCarriesAClientRecord) {
  Bytes wire;
  AppendRecord(wire, RecordKind::kClient, TextBytes("tcp:203.0.113.7:40312"));
  wire.insert(wire.end(), {0x00, 0x01, 0x06});
  RecordDecoder decoder(LAST_KIND);
  decoder.Push(wire.data(), wire.size());
  Record record;
  ASSERT_EQ(decoder.Next(record), DecodeStatus::kRecord);
  EXPECT_EQ(record.kind, RecordKind::kClient);
  EXPECT_EQ(record.body, Text("tcp:203.0.113.7:40312"));
  EXPECT_EQ(decoder.Next(record), DecodeStatus::kRefused);
  EXPECT_EQ(decoder.error(), "a record of unknown kind 6");
}

TEST(BackendRecordTest, TheDecoderHoldsOnlyWhatIsNotYetTaken) {
  const Stream stream = EveryKind();
  RecordDecoder decoder;
  Record record;
  for (int round = 0; round < 100; ++round) {
    decoder.Push(stream.bytes.data(), stream.bytes.size());
    while (decoder.Next(record) == DecodeStatus::kRecord) {
    }
    EXPECT_EQ(decoder.Buffered(), 0u);
  }
}

}  // namespace
}  // namespace t7::service
