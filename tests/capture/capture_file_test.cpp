// pcapng files as t7 writes them, read back whole, cut short at every byte, and damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/decode_input.h"
#include "capture/decode_report.h"
#include "capture/pcapng.h"

namespace t7::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The path joins the process id and the running test's name, so test processes running side by
// side keep apart. It needs a running test, because current_test_info() is null outside one, and
// two of these in one test would share a single file.
struct TempFile {
  std::string path = ::testing::TempDir() + "capture_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcapng";
  ~TempFile() { std::remove(path.c_str()); }
  Bytes Read() const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

// Records handed over before a problem are kept, so a caller gets the readable start of a bad file
// and finds the reason in source.
std::vector<CaptureRecord> ReadAll(const Bytes& file, DecodeSource& source) {
  std::istringstream in(std::string(file.begin(), file.end()));
  std::vector<CaptureRecord> records;
  ReadCapture(in, source, [&](const CaptureRecord& r) { records.push_back(r); });
  return records;
}

// The set covers both interfaces, all three directions, a time beyond 32 bits, a time that steps
// back, and lengths of 9, 8, 1 and 0 bytes, so blocks with and without padding.
const std::vector<CaptureRecord> RECORDS = {
    {0, 1000, Direction::kOutbound, {0x5A, 0x17, 0x10, 0x00, 0x03, 0x7F, 0x7F, 0xA4, 0x0D}},
    {1, 2500, Direction::kInbound, {'C', 'O', 'N', 'N', 'E', 'C', 'T', 0x0D}},
    {0, 1700000000123456ULL, Direction::kUnknown, {0x41}},
    {1, 3000, Direction::kInbound, {}},
};

// The interfaces must be added in this order, since RECORDS refers to them as 0 and 1. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes WriteSample(const TempFile& file) {
  PcapngWriter writer;
  std::string error;
  EXPECT_TRUE(writer.Open(file.path, "t7 test", &error)) << error;
  EXPECT_EQ(writer.AddInterface("module", "tcp:127.0.0.1:1"), 0u);
  EXPECT_EQ(writer.AddInterface("service", ""), 1u);
  for (const auto& r : RECORDS) {
    EXPECT_TRUE(writer.Write(r.interfaceId, r.timeUs, r.direction, r.bytes.data(), r.bytes.size()));
  }
  // The writer is still open here, so the comparison also relies on each Write having reached the
  // file by the time it returns.
  return file.Read();
}

void ExpectSame(const CaptureRecord& a, const CaptureRecord& b) {
  EXPECT_EQ(a.interfaceId, b.interfaceId);
  EXPECT_EQ(a.timeUs, b.timeUs);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST(Pcapng, RecordsComeBackAsWritten) {
  TempFile file;
  const Bytes bytes = WriteSample(file);
  ASSERT_EQ(bytes.size() % BLOCK_ALIGN, 0u);
  DecodeSource source;
  const auto records = ReadAll(bytes, source);
  EXPECT_TRUE(source.problem.empty()) << source.problem;
  ASSERT_EQ(records.size(), RECORDS.size());
  for (std::size_t i = 0; i < records.size(); ++i) ExpectSame(records[i], RECORDS[i]);
  ASSERT_EQ(source.interfaces.size(), 2u);
  EXPECT_EQ(source.interfaces[0].name, "module");
  EXPECT_EQ(source.interfaces[0].description, "tcp:127.0.0.1:1");
  EXPECT_EQ(source.interfaces[0].linkType, LINKTYPE_T7);
}

TEST(Pcapng, ACutFileIsReadUpToItsLastWholeRecord) {
  TempFile file;
  const Bytes bytes = WriteSample(file);
  DecodeSource whole;
  ReadAll(bytes, whole);
  std::size_t seen = 0;
  // The loop stops one byte short of the full size, so the last record is never whole.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    DecodeSource source;
    const auto records = ReadAll(Bytes(bytes.begin(), bytes.begin() + cut), source);
    // Never a record that was not whole, never one lost that was.
    ASSERT_LE(records.size(), RECORDS.size());
    for (std::size_t i = 0; i < records.size(); ++i) ExpectSame(records[i], RECORDS[i]);
    // A longer cut may not yield fewer records than a shorter one did.
    EXPECT_GE(records.size(), seen) << "cut at " << cut;
    seen = records.size();
    // A cut that falls between two blocks may leave no problem to report, and the empty file is
    // exempt. Any other problem must be marked as truncation, not as damage.
    if (cut != 0 && !source.problem.empty()) {
      EXPECT_TRUE(source.truncated) << source.problem;
    }
  }
  // The longest cut lacks one byte of the fourth record, which leaves three.
  EXPECT_EQ(seen, RECORDS.size() - 1);
}

TEST(Pcapng, DamagedFilesStopWithAReason) {
  TempFile file;
  const Bytes good = WriteSample(file);
  struct Case {
    const char* what;
    std::size_t at;  // offset of the 32-bit value to replace
    std::uint32_t value;
  };
  // Where the blocks start: the section header, two interfaces, then the packets.
  std::vector<std::size_t> starts;
  // Steps from block to block by the total length at offset 4, taking its low two bytes in
  // little-endian order: 24 01 gives 0x24 | 0x01 << 8 = 292. That suffices while blocks stay below
  // 65536 bytes.
  for (std::size_t at = 0; at + 8 <= good.size(); at += good[at + 4] | (good[at + 5] << 8)) {
    starts.push_back(at);
  }
  // One section header, two interfaces and four packets make seven. A further block from the
  // writer would fail here before the offsets below go astray.
  ASSERT_EQ(starts.size(), 3 + RECORDS.size());
  const std::size_t interface = starts[1];
  // Offset 4 of a block is its length and offset 8 of a packet its interface id. 0x1D is 29, not a
  // multiple of four; 0x100 is aligned, but is not the length repeated at the block's end;
  // interface 7 is named where only 0 and 1 are described.
  const Case cases[] = {
      {"impossible block length", interface + 4, 0xFFFFFFF0},
      {"odd block length", interface + 4, 0x0000001D},
      {"lengths that differ", interface + 4, 0x00000100},
      {"packet on an undescribed interface", starts[3] + 8, 0x00000007},
      {"not pcapng", 0, 0x12345678},
      {"no byte order mark", 8, 0x11223344},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    for (unsigned i = 0; i < 4; ++i)
      bytes[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
    DecodeSource source;
    const auto records = ReadAll(bytes, source);
    EXPECT_FALSE(source.problem.empty()) << c.what;
    EXPECT_LT(records.size(), RECORDS.size()) << c.what;
  }
}

TEST(Pcapng, RandomAndHostileBytesNeverHang) {
  TempFile file;
  const Bytes good = WriteSample(file);
  // A fixed seed gives the same bytes on every run, so a failing round can be repeated.
  std::uint64_t state = 11;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    return static_cast<std::uint8_t>(state >> 56);
  };
  for (int round = 0; round < 500; ++round) {
    Bytes bytes = good;
    // A few bytes changed anywhere, or random bytes after the section header.
    if (round % 2 == 0) {
      for (int i = 0; i < 4; ++i) bytes[next() % bytes.size()] = next();
    } else {
      bytes.resize(32);
      for (int i = 0; i < 300; ++i) bytes.push_back(next());
    }
    DecodeSource source;
    const auto records = ReadAll(bytes, source);
    // Each record takes up at least a block's frame, so more records than this would mean that
    // bytes were read twice. A hang has no check of its own: the test would simply not end.
    EXPECT_LE(records.size(), bytes.size() / BLOCK_FRAME_BYTES);
  }
}

TEST(Pcapng, BigEndianSectionsAreRead) {
  // A section written in the other byte order: header, one interface, one packet of 3 bytes.
  Bytes be;
  auto put32 = [&be](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) be.push_back(static_cast<std::uint8_t>(v >> s));
  };
  auto put16 = [&be](std::uint16_t v) {
    be.push_back(static_cast<std::uint8_t>(v >> 8));
    be.push_back(static_cast<std::uint8_t>(v));
  };
  // 28 bytes: type, length, magic, two 16-bit version numbers, an 8-byte section length and the
  // length again. All ones in the section length means it is not specified.
  put32(BLOCK_SECTION_HEADER), put32(28), put32(BYTE_ORDER_MAGIC), put16(1), put16(0);
  put32(0xFFFFFFFF), put32(0xFFFFFFFF), put32(28);
  // Without a resolution option the interface counts in microseconds, so the packet's timestamp of
  // 5 comes back as 5.
  put32(BLOCK_INTERFACE), put32(20), put16(LINKTYPE_T7), put16(0), put32(0), put32(20);
  // 36 bytes: seven 32-bit fields, the three data bytes padded to four, and the closing length.
  // The pad byte must not show up in the record.
  put32(BLOCK_ENHANCED_PACKET), put32(36), put32(0), put32(0), put32(5), put32(3), put32(3);
  be.insert(be.end(), {0x41, 0x42, 0x43, 0x00});
  put32(36);
  DecodeSource source;
  const auto records = ReadAll(be, source);
  EXPECT_TRUE(source.problem.empty()) << source.problem;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].timeUs, 5u);
  EXPECT_EQ(records[0].bytes, (Bytes{0x41, 0x42, 0x43}));
}

TEST(DecodeReport, NamesThatAreNotTextArePrintedSafely) {
  // Interface names come from the file: invalid UTF-8 and control bytes must not stop the output.
  TempFile file;
  PcapngWriter writer;
  ASSERT_TRUE(writer.Open(file.path, "t7 test", nullptr));
  // 0x8B is a UTF-8 continuation byte with no lead byte before it, and 0x01 is a control byte.
  writer.AddInterface("bad \x8B\x01 name", "");
  writer.AddInterface("second", "");
  const std::uint8_t text[] = {'A', 'T', 0x0D};
  writer.Write(0, 0, Direction::kInbound, text, sizeof text);
  const Bytes bytes = file.Read();
  // Records and statistics, each as JSON and as text, since each form writes the name out.
  for (const DecodeOptions options :
       {DecodeOptions{.json = true}, DecodeOptions{}, DecodeOptions{.json = true, .stats = true},
        DecodeOptions{.stats = true}}) {
    std::ostringstream out;
    DecodeReport report(options, out);
    DecodeSource source;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    // Add gets source while it is still being filled, which works because an interface's block
    // comes before its packets. Finish has to wait until reading is over.
    ReadCapture(in, source, [&](const CaptureRecord& r) { report.Add(r, source); });
    report.Finish(source);
    EXPECT_NE(out.str().find("name"), std::string::npos);
    EXPECT_EQ(out.str().find('\x01'), std::string::npos);
  }
}

TEST(DiagLog, AnOverlongLineIsSkippedAndTheNextOneRead) {
  const std::string frame = "     1.500 DIAG_FRAME_SENT ACK | 5A 17 10 00 03 7F 7F A4\n";
  // A line of over 3 MiB; reading has to pick up again at the newline that ends it.
  std::istringstream in("     0.000 DIAG_MODEM_TEXT \"" + std::string(3 << 20, 'A') + "\"\n" +
                        frame);
  DecodeSource source;
  std::vector<CaptureRecord> records;
  EXPECT_TRUE(ReadDiagLog(in, source, [&](const CaptureRecord& r) { records.push_back(r); }));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].timeUs, 1500000u);
  EXPECT_EQ(records[0].direction, Direction::kOutbound);
  // Logged without its final byte; the end byte is put back.
  EXPECT_EQ(records[0].bytes, (Bytes{0x5A, 0x17, 0x10, 0x00, 0x03, 0x7F, 0x7F, 0xA4, 0x0D}));
}

TEST(TimeToMicros, Resolutions) {
  EXPECT_EQ(TimeToMicros(1234567, TSRESOL_MICROSECONDS), 1234567u);
  // The 890 nanoseconds left over are dropped, not rounded up.
  EXPECT_EQ(TimeToMicros(1234567890, 9), 1234567u);                // nanoseconds
  EXPECT_EQ(TimeToMicros(12, 3), 12000u);                          // milliseconds
  // With the power-of-two bit set the unit is 2^-1 second, so 3 units are 1.5 seconds.
  EXPECT_EQ(TimeToMicros(3, TSRESOL_POWER_OF_TWO | 1), 1500000u);  // halves of a second
  // With that bit clear, 0x7F means units of 10^-127 second, and even the largest count comes to
  // less than a microsecond.
  EXPECT_EQ(TimeToMicros(~0ULL, 0x7F), 0u);  // a resolution beyond any clock does not overflow
}

}  // namespace
}  // namespace t7::capture
