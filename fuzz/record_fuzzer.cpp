// record_fuzzer: arbitrary bytes from a backend, in arbitrary pieces, to the record decoder.
//
// Input: as piece_input.h says, the backend's bytes. The decoder must hand out only records that
// encode back to exactly the bytes they came from, hold no more than it was given, and stay refused
// once it has refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "piece_input.h"
#include "server/backend_record.h"

namespace {

using t7::service::DecodeStatus;
using t7::service::Record;
using t7::service::RecordDecoder;

void Fail(const char* what) {
  t7::fuzz::Fail("record_fuzzer", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  t7::fuzz::PieceInput input;
  if (!t7::fuzz::ReadPieceInput(data, size, &input)) return 0;
  const auto [piece, bytes, count] = input;

  RecordDecoder decoder;
  std::vector<std::uint8_t> encoded;  // the records given, encoded again
  std::size_t pushed = 0;
  bool refused = false;
  while (pushed < count) {
    const std::size_t take = std::min(piece, count - pushed);
    decoder.Push(bytes + pushed, take);
    pushed += take;
    Record record;
    DecodeStatus status;
    while ((status = decoder.Next(record)) == DecodeStatus::kRecord) {
      if (refused) Fail("a record after a refusal");
      t7::service::AppendRecord(encoded, record.kind, record.body);
    }
    if (status == DecodeStatus::kRefused) {
      refused = true;
      if (decoder.error().empty()) Fail("a refusal without a reason");
      if (decoder.Buffered() != 0) Fail("a refused stream holds bytes");
    }
    if (encoded.size() + decoder.Buffered() > pushed) Fail("more held than given");
  }
  if (!std::equal(encoded.begin(), encoded.end(), bytes)) {
    Fail("the records do not encode back to the bytes they came from");
  }
  return 0;
}
