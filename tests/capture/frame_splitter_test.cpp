// The frame splitter: records as the receiver frames the stream, whatever the chunks; joined,
// the records are the stream again.
#include "capture/frame_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/decode_input.h"
#include "link/constants.h"

namespace t7::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const std::string& text) {
  Bytes bytes;
  EXPECT_TRUE(ParseHex(text, bytes, nullptr)) << text;
  return bytes;
}

// Split: the records of stream pushed in chunks of chunk bytes (0: all at once), then finished.
std::vector<Bytes> Split(const Bytes& stream, std::size_t chunk = 0) {
  FrameSplitter splitter;
  std::vector<Bytes> records;
  const auto emit = [&](const std::uint8_t* b, std::size_t n) { records.emplace_back(b, b + n); };
  const std::size_t step = chunk == 0 ? stream.size() : chunk;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    splitter.Push(stream.data() + at, std::min(step, stream.size() - at), emit);
  }
  splitter.Finish(emit);
  return records;
}

const char ACK[] = "5A 17 10 00 03 7F 7F A4 0D";
const char DATA[] = "5A 19 70 00 05 10 7F A0 61 62 0D";
const char RETURN[] = "5A C1 4D B1 47 7F 7F 28 02 0D";

TEST(FrameSplitter, StreamsIntoRecords) {
  struct Case {
    std::string stream;
    std::vector<std::string> records;
  };
  const std::string ack = ACK;
  const std::string data = DATA;
  const std::string ret = RETURN;
  const Case cases[] = {
      {ack, {ack}},
      {ack + " " + data + " " + ack, {ack, data, ack}},
      // Modem text before a frame, ended by its 0x0D, and stray bytes after one.
      {"43 4F 0D 0A " + data + " 00 FF", {"43 4F 0D", "0A", data, "00 FF"}},
      // Text runs up to a start byte.
      {"41 42 " + ack, {"41 42", ack}},
      // RETURN_FRAME by its bytes, though its length field is above the limit.
      {ret + " " + ack, {ret, ack}},
      // A header with a length above 1018 ends at its fifth byte; what follows is read afresh.
      {"5A 00 00 03 FB 41 0D " + ack, {"5A 00 00 03 FB", "41 0D", ack}},
      // Almost RETURN_FRAME: the header alone, then the rest.
      {"5A C1 4D B1 47 7F 0D", {"5A C1 4D B1 47", "7F 0D"}},
      // A frame without its end byte ends where its length field says.
      {"5A 17 10 00 03 7F 7F A4 " + data, {"5A 17 10 00 03 7F 7F A4", data}},
      // A length field of 0 still takes one byte.
      {"5A 00 00 00 00 41 0D", {"5A 00 00 00 00 41 0D"}},
      // Cut short by the end of the stream.
      {"5A 19 70 00 05 10", {"5A 19 70 00 05 10"}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> expected;
    for (const auto& r : c.records) expected.push_back(Hex(r));
    const Bytes stream = Hex(c.stream);
    EXPECT_EQ(Split(stream), expected) << c.stream;
  }
}

TEST(FrameSplitter, FramesDoNotDependOnTheChunks) {
  const Bytes stream =
      Hex(std::string(DATA) + " " + RETURN + " " + ACK + " 5A 00 00 03 FB " + DATA);
  const auto whole = Split(stream);
  for (std::size_t chunk = 1; chunk < stream.size(); ++chunk) {
    EXPECT_EQ(Split(stream, chunk), whole) << "chunks of " << chunk;
  }
}

TEST(FrameSplitter, TextEndsWithItsChunk) {
  // The receiver's text line ends with the chunk, and so does a text record.
  const Bytes stream = Hex("41 42 43 44");
  EXPECT_EQ(Split(stream, 2), (std::vector<Bytes>{Hex("41 42"), Hex("43 44")}));
}

TEST(FrameSplitter, RecordsJoinedAreTheStream) {
  // Any bytes at all: nothing lost, nothing added, nothing reordered, and a long run of text is
  // cut at the receiver's line limit.
  std::uint64_t state = 7;
  for (int round = 0; round < 50; ++round) {
    Bytes stream(2000);
    for (auto& b : stream) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const auto v = static_cast<std::uint8_t>(state >> 56);
      // Plenty of start and end bytes, so that frames of every shape turn up.
      b = v < 16 ? FRAME_START : v < 32 ? FRAME_END : v;
    }
    Bytes joined;
    for (const auto& r : Split(stream, 1 + round * 7)) {
      EXPECT_FALSE(r.empty());
      EXPECT_LE(r.size(), static_cast<std::size_t>(HEADER_BYTES + MAX_LENGTH_FIELD + 1));
      joined.insert(joined.end(), r.begin(), r.end());
    }
    EXPECT_EQ(joined, stream) << "round " << round;
  }
}

}  // namespace
}  // namespace t7::capture
