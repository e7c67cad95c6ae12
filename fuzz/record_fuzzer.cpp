// record_fuzzer: arbitrary bytes from a backend, in arbitrary pieces, to the record decoder.
//
// Input: the first byte is the length of every piece but the last (0: all in one), the rest are
// the backend's bytes. The decoder must hand out only records that encode back to exactly the
// bytes they came from, hold no more than it was given, and stay refused once it has refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "server/backend_record.h"

namespace {

using t7::service::DecodeStatus;
using t7::service::Record;
using t7::service::RecordDecoder;

void Fail(const char* what) {
  std::fprintf(stderr, "record_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  const std::uint8_t* bytes = data + 1;
  const std::size_t count = size - 1;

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
