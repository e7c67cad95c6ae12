// decode_report.h: what `t7 decode` prints: one line (or one JSON object) per record, or the
// counts of each stream (an interface in one direction): frames per type, bad frames, NAKs per
// reason, retransmissions and gaps.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "capture/decode_input.h"
#include "capture/frame_decoder.h"
#include "link/constants.h"

namespace t7::capture {

struct DecodeOptions {
  bool json = false;
  bool stats = false;  // the counts instead of the records
  bool hex = false;    // each record's bytes too
};

// StreamStats: the counts of one interface in one direction.
struct StreamStats {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;  // records that are frames, good or bad
  std::uint64_t good = 0;
  std::uint64_t bad = 0;                       // a bad CRC, or a length field below 3
  std::uint64_t tooLong = 0;                   // a length field above 1018
  std::uint64_t cutShort = 0;                  // ended before the frame was whole
  std::uint64_t text = 0;                      // modem text and stray bytes
  std::map<std::string, std::uint64_t> types;  // good frames by type name
  std::map<std::string, std::uint64_t> naks;   // good NAK frames by reason name
  std::uint64_t retransmissions = 0;   // DATA frames whose seq was seen before in this stream
  std::uint64_t gaps = 0;              // DATA frames whose seq skips ahead
  std::uint8_t lastSeq = SEQ_INITIAL;  // the newest DATA number seen
};

class DecodeReport {
 public:
  DecodeReport(const DecodeOptions& options, std::ostream& out) : options_(options), out_(out) {}

  // Add: one record; its line or object is printed unless only the counts are asked for.
  void Add(const CaptureRecord& record, const DecodeSource& source);
  // Finish: the counts, when asked for.
  void Finish(const DecodeSource& source);

  using StreamKey = std::pair<std::uint32_t, Direction>;
  const std::map<StreamKey, StreamStats>& streams() const { return streams_; }

 private:
  void Count(const DecodedRecord& decoded, StreamStats& stats);
  void PrintLine(const CaptureRecord& record, const DecodedRecord& decoded,
                 const DecodeSource& source);
  void PrintJson(const CaptureRecord& record, const DecodedRecord& decoded,
                 const DecodeSource& source);

  const DecodeOptions& options_;
  std::ostream& out_;
  std::uint64_t number_ = 0;
  bool haveStart_ = false;
  std::uint64_t startUs_ = 0;
  std::map<StreamKey, StreamStats> streams_;
};

const char* DirectionName(Direction direction);
std::string InterfaceName(const DecodeSource& source, std::uint32_t id);

}  // namespace t7::capture
