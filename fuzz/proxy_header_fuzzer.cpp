// proxy_header_fuzzer: arbitrary first bytes of a connection, in arbitrary pieces, to the PROXY
// header parser.
//
// Input: as piece_input.h says, the connection's bytes. However the bytes are split, the parser
// must come to the same end (status, header, bytes taken) as when given them at once, never take
// more than the longest header, and take nothing once done or refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "piece_input.h"
#include "server/proxy_header.h"

namespace {

using t7::service::PROXY_V1_MAX_BYTES;
using t7::service::PROXY_V2_MAX_BYTES;
using t7::service::ProxyHeaderParser;
using t7::service::ProxyStatus;

void Fail(const char* what) {
  t7::fuzz::Fail("proxy_header_fuzzer", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  t7::fuzz::PieceInput input;
  if (!t7::fuzz::ReadPieceInput(data, size, &input)) return 0;
  const auto [piece, bytes, count] = input;

  ProxyHeaderParser whole;
  const std::size_t takenWhole = whole.Push(bytes, count);
  ProxyHeaderParser split;
  std::size_t takenSplit = 0;
  for (std::size_t at = 0; at < count; at += piece) {
    const std::size_t length = std::min(piece, count - at);
    const bool open = split.status() == ProxyStatus::kNeedMore;
    const std::size_t taken = split.Push(bytes + at, length);
    if (!open && taken != 0) Fail("took bytes after the header had ended");
    if (taken > length) Fail("took more than it was given");
    takenSplit += taken;
    if (split.status() == ProxyStatus::kNeedMore && taken != length) {
      Fail("left bytes while the header goes on");
    }
  }
  if (takenWhole > count) Fail("took more than it was given");
  if (takenWhole > std::max(PROXY_V1_MAX_BYTES, PROXY_V2_MAX_BYTES)) Fail("a header too long");
  if (whole.status() != split.status()) Fail("the split changed the outcome");
  if (whole.status() != ProxyStatus::kRefused && takenWhole != takenSplit) {
    Fail("the split changed where the header ends");
  }
  if (whole.status() == ProxyStatus::kDone) {
    const auto& a = whole.header();
    const auto& b = split.header();
    if (a.version != b.version || a.proxied != b.proxied || a.source != b.source ||
        a.destination != b.destination) {
      Fail("the split changed the header");
    }
    if (a.proxied && (a.source.empty() || a.destination.empty())) Fail("a client without name");
  }
  return 0;
}
