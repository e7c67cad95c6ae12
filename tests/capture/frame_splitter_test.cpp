// The frame splitter: records as the receiver frames the stream. The plain split, whatever the
// chunks, gives records that joined are the stream again; a receiver's rules give the frames it
// takes and rejects, the rejected ones read again from the byte after their start byte as that
// receiver does, and the frames it abandons at its frame timeout.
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
std::vector<Bytes> Split(const Bytes& stream, std::size_t chunk = 0,
                         const ReceiverRules& rules = PLAIN_SPLIT) {
  FrameSplitter splitter(rules);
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

// A frame with a bad CRC and a whole ACK inside its payload. Bytes read again that are not a
// frame are in the rejected frame's record already and make no record of their own.
const char BAD_AROUND_ACK[] =
    "5A 00 00 00 0E 10 7F A0 "
    "5A 17 10 00 03 7F 7F A4 0D"
    " 61 62";

TEST(FrameSplitter, EachReceiversRules) {
  struct Case {
    const char* what;
    const ReceiverRules* rules;
    std::string stream;
    std::size_t chunk;  // 0: one chunk
    std::vector<std::string> records;
  };
  const std::string ack = ACK;
  const std::string ret = RETURN;
  const std::string bad = BAD_AROUND_ACK;
  const Case cases[] = {
      {"a rejected frame is read again from the byte after its start byte",
       &SERVICE_RECEIVER,
       bad,
       0,
       {bad, ack}},
      {"the service reads it again though it began in an earlier chunk",
       &SERVICE_RECEIVER,
       bad,
       3,
       {bad, ack}},
      {"the module reads it again within its chunk", &MODULE_RECEIVER, bad, 0, {bad, ack}},
      {"the module goes on after it when it began in an earlier chunk",
       &MODULE_RECEIVER,
       bad,
       3,
       {bad}},
      {"a length above 1018: the header, and its later bytes read again",
       &SERVICE_RECEIVER,
       "5A 00 00 03 FB 41 " + ack,
       0,
       {"5A 00 00 03 FB", "41", ack}},
      {"a length field of 0 takes one byte at the module",
       &MODULE_RECEIVER,
       "5A 00 00 00 00 41",
       0,
       {"5A 00 00 00 00 41"}},
      {"and none at the service",
       &SERVICE_RECEIVER,
       "5A 00 00 00 00 41",
       0,
       {"5A 00 00 00 00", "41"}},
      {"the service knows RETURN_FRAME by its bytes", &SERVICE_RECEIVER, ret, 0, {ret}},
      {"to the module it is a length above the limit",
       &MODULE_RECEIVER,
       ret,
       0,
       {"5A C1 4D B1 47", "7F 7F 28 02 0D"}},
      {"a frame's end byte in the next chunk is text of its own",
       &SERVICE_RECEIVER,
       ack,
       8,
       {"5A 17 10 00 03 7F 7F A4", "0D"}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> expected;
    for (const auto& r : c.records) expected.push_back(Hex(r));
    EXPECT_EQ(Split(Hex(c.stream), c.chunk, *c.rules), expected) << c.what;
  }
}

TEST(FrameSplitter, FramesReadAgainRecordAtMostTheBytesReceivedTwice) {
  // Every fifth byte starts a frame claiming 1018 bytes: each is rejected and read again. Each
  // rejection is a record, but past the bound only its header is.
  Bytes stream;
  for (int i = 0; i < 2000; ++i) stream.insert(stream.end(), {0x5A, 0x11, 0x22, 0x03, 0xFA});
  std::size_t records = 0;
  std::size_t bytes = 0;
  for (const auto& r : Split(stream, 1000, SERVICE_RECEIVER)) {
    ++records;
    bytes += r.size();
  }
  EXPECT_GT(records, stream.size() / 5 - 210);  // the last ones wait for bytes that never come
  // The frame still held at the end of the stream is recorded as it is, once more.
  EXPECT_LE(bytes, 2 * stream.size() + records * HEADER_BYTES + HEADER_BYTES + MAX_LENGTH_FIELD);
}

TEST(FrameSplitter, FrameTimeoutAsEachReceiverTimesIt) {
  using Records = std::vector<Bytes>;
  const auto run = [](const ReceiverRules& rules, const Bytes& first, std::uint64_t firstMs,
                      const Bytes& second, std::uint64_t secondMs, std::uint64_t expireMs) {
    FrameSplitter splitter(rules);
    Records records;
    const auto emit = [&](const std::uint8_t* b, std::size_t n) { records.emplace_back(b, b + n); };
    splitter.Push(first.data(), first.size(), emit, firstMs);
    splitter.Push(second.data(), second.size(), emit, secondMs);
    splitter.Expire(expireMs, emit);
    return records;
  };
  const std::uint64_t moduleMs = MODULE_RECEIVER.frameTimeoutMs;
  const std::uint64_t serviceMs = SERVICE_RECEIVER.frameTimeoutMs;
  // A frame's start, then the ACK: abandoned only once the time is up; the module drops what it
  // held, the service reads the bytes after the start byte again and finds the ACK.
  const Bytes start = Hex("5A 00 00 00 40 10");
  const Bytes rest = Hex(std::string(ACK));
  Bytes held = start;
  held.insert(held.end(), rest.begin(), rest.end());
  EXPECT_EQ(run(SERVICE_RECEIVER, start, 0, rest, 10, serviceMs - 1), Records{});
  EXPECT_EQ(run(SERVICE_RECEIVER, start, 0, rest, 10, serviceMs), (Records{held, rest}));
  EXPECT_EQ(run(MODULE_RECEIVER, start, 0, rest, 10, moduleMs), Records{held});
  // Bytes that arrive after the time is up find the frame abandoned already.
  EXPECT_EQ(run(SERVICE_RECEIVER, start, 0, rest, serviceMs, serviceMs), (Records{start, rest}));
  // One frame after another: the module times each from its start byte, the service from the
  // chunk that left a frame held after none was.
  FrameSplitter service(SERVICE_RECEIVER);
  FrameSplitter module(MODULE_RECEIVER);
  const auto none = [](const std::uint8_t*, std::size_t) {};
  for (FrameSplitter* s : {&service, &module}) {
    s->Push(start.data(), 3, none, 0);
    s->Push(start.data() + 3, start.size() - 3, none, 50);
  }
  EXPECT_EQ(service.Deadline(), serviceMs);
  EXPECT_EQ(module.Deadline(), moduleMs);
  // start is 6 bytes of a 69-byte frame: fill it with a bad CRC, then begin another.
  Bytes fill(HEADER_BYTES + 0x40 - start.size(), 0x41);
  fill.push_back(FRAME_START);
  for (FrameSplitter* s : {&service, &module}) s->Push(fill.data(), fill.size(), none, 1000);
  EXPECT_EQ(service.Deadline(), serviceMs);
  EXPECT_EQ(module.Deadline(), 1000 + moduleMs);
}

}  // namespace
}  // namespace t7::capture
