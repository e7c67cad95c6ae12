// decode_fuzzer: arbitrary bytes to everything `t7 decode` reads them with: as a pcapng capture,
// as a diagnostic log, as hex, and as a raw stream cut into records by the frame splitter; each
// record decoded and printed as a line, as JSON and in the counts. The raw stream is also cut by
// the service receiver's rules, and what the records say must be what the service's own scanner
// finds in the same chunks.
//
// Input: the first byte chooses the reader (its value modulo 4) and, for the raw stream, the
// chunk size; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "capture/decode_input.h"
#include "capture/decode_report.h"
#include "capture/frame_decoder.h"
#include "capture/frame_splitter.h"
#include "service/service_frame.h"

namespace {

enum Reader : std::uint8_t { kCapture, kLog, kHex, kStream, kReaders };
constexpr unsigned CHUNK_SHIFT = 2;  // the upper bits of the first byte: the chunk size
// A record is printed the same way wherever it stands: the lines and JSON of the first records
// explore the printers, and the counts see them all. (Printing every record of a stream read a
// byte at a time cost a quarter of a second an input under ASan.)
constexpr std::size_t PRINTED_RECORDS_MAX = 64;

// Findings: what a receiver made of a stream, by kind.
struct Findings {
  std::size_t frames = 0;  // good CRC, either direction
  std::size_t returns = 0;
  std::size_t badCrc = 0;
  std::size_t tooLong = 0;
  bool operator==(const Findings&) const = default;
};

// CheckServiceRules: the splitter with the service's rules against the service's scanner.
void CheckServiceRules(const std::uint8_t* bytes, std::size_t size, std::size_t chunk) {
  using t7::capture::CrcStatus;
  using t7::capture::RecordKind;
  Findings split;
  const auto note = [&split](const std::uint8_t* b, std::size_t n) {
    const auto d = t7::capture::DecodeRecord(b, n);
    if (d.kind == RecordKind::kReturnFrame) ++split.returns;
    if (d.kind != RecordKind::kFrame) return;
    if (d.crcStatus == CrcStatus::kGood) ++split.frames;
    // With no timeout and no end of stream, a header alone is a rejected frame found inside one
    // recorded before, past the bound on bytes recorded twice.
    if (d.crcStatus == CrcStatus::kNone && n == t7::HEADER_BYTES) ++split.badCrc;
    if (d.crcStatus == CrcStatus::kBad)
      ++(d.length > t7::MAX_LENGTH_FIELD ? split.tooLong : split.badCrc);
  };
  Findings scanned;
  // A frame the scanner passed over unchecked (the input overspent its credit) was judged by
  // no one, so the two counts need not agree for such an input.
  bool unchecked = false;
  t7::capture::FrameSplitter splitter(t7::capture::SERVICE_RECEIVER);
  t7::service::FrameScanner scanner;
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t n = std::min(chunk, size - at);
    splitter.Push(bytes + at, n, note);
    scanner.Push(bytes + at, n);
    t7::service::ScanResult found;
    while (scanner.Next(found)) {
      switch (found.kind) {
        case t7::service::ScanKind::kFrame:
        case t7::service::ScanKind::kReflection:
          ++scanned.frames;
          break;
        case t7::service::ScanKind::kReturnFrame:
          ++scanned.returns;
          break;
        case t7::service::ScanKind::kBadCrc:
          ++scanned.badCrc;
          break;
        case t7::service::ScanKind::kTooLong:
          ++scanned.tooLong;
          break;
        case t7::service::ScanKind::kTimeout:
          break;
        case t7::service::ScanKind::kUnchecked:
          unchecked = true;
          break;
      }
    }
  }
  if (!unchecked && !(split == scanned)) __builtin_trap();
}

void Report(const t7::capture::DecodeOptions& options,
            const std::vector<t7::capture::CaptureRecord>& records,
            const t7::capture::DecodeSource& source, std::size_t limit) {
  std::ostringstream out;
  t7::capture::DecodeReport report(options, out);
  for (std::size_t i = 0; i < records.size() && i < limit; ++i) report.Add(records[i], source);
  report.Finish(source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  t7::capture::DecodeSource source;
  std::vector<t7::capture::CaptureRecord> records;
  const auto keep = [&records](const t7::capture::CaptureRecord& r) { records.push_back(r); };
  switch (mode % kReaders) {
    case kCapture: {
      std::istringstream in(rest);
      t7::capture::ReadCapture(in, source, keep);
      break;
    }
    case kLog: {
      std::istringstream in(rest);
      t7::capture::ReadDiagLog(in, source, keep);
      break;
    }
    case kHex: {
      std::vector<std::uint8_t> bytes;
      if (t7::capture::ParseHex(rest, bytes, nullptr)) t7::capture::ReadHex(bytes, source, keep);
      break;
    }
    default: {
      // The stream in chunks: the records joined must be the stream again.
      const std::size_t chunk = (mode >> CHUNK_SHIFT) + 1u;
      t7::capture::FrameSplitter splitter;
      std::string joined;
      t7::capture::CaptureRecord record;
      const auto emit = [&](const std::uint8_t* b, std::size_t n) {
        record.bytes.assign(b, b + n);
        joined.append(reinterpret_cast<const char*>(b), n);
        records.push_back(record);
      };
      const auto* bytes = data + 1;
      for (std::size_t at = 0; at < size - 1; at += chunk) {
        splitter.Push(bytes + at, std::min(chunk, size - 1 - at), emit);
      }
      splitter.Finish(emit);
      if (joined != rest) __builtin_trap();
      CheckServiceRules(bytes, size - 1, chunk);
      break;
    }
  }
  Report({.json = false, .stats = false, .hex = true}, records, source, PRINTED_RECORDS_MAX);
  Report({.json = true, .stats = false, .hex = true}, records, source, PRINTED_RECORDS_MAX);
  Report({.json = true, .stats = true, .hex = false}, records, source, records.size());
  return 0;
}
