// comm_fuzzer: arbitrary bytes, in arbitrary chunk sizes, to OnCommData of a link that is up.
//
// Input: the first byte chooses how the rest is cut into chunks (0: one chunk; otherwise the seed
// of a small generator of chunk lengths), the rest are the received bytes. After every chunk the
// queues must hold their invariants; once the link is stopped no block or timer may be left.
// While the link is up, the capture's splitter with the module's rules must find the frames the
// module logs as received and as damaged, chunk by chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/frame_splitter.h"
#include "host/host_services.h"
#include "link/constants.h"
#include "link/frame.h"
#include "testhost/engine_harness.h"
#include "testhost/link_invariants.h"

namespace {

constexpr std::size_t INIT_RECORD_BYTES = 50;  // room for the speed code at offset 48
constexpr std::size_t CHUNK_LENGTH_MASK = 63;  // chunks of 1 to 64 bytes
// A small linear congruential generator (Numerical Recipes' constants) for the chunk lengths.
constexpr std::uint32_t LCG_MULTIPLIER = 1664525;
constexpr std::uint32_t LCG_INCREMENT = 1013904223;
constexpr unsigned LCG_SHIFT = 24;

// The service's first ACK, as the service sends it (direction bit clear).
std::vector<std::uint8_t> ServiceAck() {
  std::vector<std::uint8_t> frame(t7::TX_BUFFER_SIZE, 0);
  t7::BuildFrame(frame.data(), t7::FRAME_ACK, t7::SEQ_INITIAL, t7::SEQ_INITIAL, nullptr, 0,
                 t7::FrameDirection::kFromService);
  frame.resize(t7::FrameLength(frame.data()));
  return frame;
}

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Check: the link's invariants after an event.
void Check(t7::testhost::EngineHarness& h, const char* where) {
  const t7::Link& link = h.engine().link();
  if (std::string fault = t7::testhost::QueueFault(link); !fault.empty()) Fail(where, fault);
  if (std::string fault = t7::testhost::TimerFault(link, h.host()); !fault.empty()) {
    Fail(where, fault);
  }
}

// Verdicts: frames taken whole with a good CRC, and frames rejected for their CRC.
struct Verdicts {
  std::size_t received = 0;
  std::size_t badCrc = 0;
  bool operator==(const Verdicts&) const = default;
};

void Judge(const std::uint8_t* bytes, std::size_t count, Verdicts& v) {
  if (count < t7::HEADER_BYTES || bytes[0] != t7::FRAME_START) return;  // text
  const std::uint16_t length = t7::ReadBigEndian16(bytes + t7::OFFSET_LENGTH);
  if (length > t7::MAX_LENGTH_FIELD) return;  // too long: a NAK, not a CRC failure
  // A header alone: a rejected frame found inside one recorded before (no stream end here).
  const bool whole = count >= t7::HEADER_BYTES + std::size_t{length};
  const bool good = whole && length >= t7::MIN_LENGTH_FIELD &&
                    t7::FrameCrc(bytes + t7::OFFSET_LENGTH, length + t7::CRC_EXTRA) ==
                        t7::ReadBigEndian16(bytes + t7::OFFSET_CRC);
  ++(good ? v.received : v.badCrc);
}

// The module lets go of the line: no more bytes are meant for its receiver.
const std::string RELEASED = "SetCommDataCallback none";

// Logged: the frames the module logged as received and as damaged (a short frame as an event,
// a long one as a detail).
Verdicts Logged(const std::vector<std::string>& trace) {
  const auto logs = [](const std::string& line, std::uint32_t code) {
    const std::string tail = " " + std::to_string(code) + " ";
    return line.rfind("DiagEvent" + tail, 0) == 0 || line.rfind("DiagDetail" + tail, 0) == 0;
  };
  Verdicts v;
  for (const std::string& line : trace) {
    if (logs(line, t7::DIAG_FRAME_RECEIVED)) ++v.received;
    if (logs(line, t7::DIAG_BAD_CRC)) ++v.badCrc;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  t7::testhost::EngineHarness h;
  h.config().db = std::vector<std::uint8_t>(INIT_RECORD_BYTES, 0);
  h.engine().StartLink();
  static const std::vector<std::uint8_t> ack = ServiceAck();
  h.Comm(ack);
  if (h.engine().link().linkState != t7::LINK_UP) Fail("setup", "the link did not come up");
  h.TakeTrace();

  std::uint32_t state = data[0];
  const bool whole = data[0] == 0;
  t7::capture::FrameSplitter splitter(t7::capture::MODULE_RECEIVER);
  bool comparing = true;
  std::size_t at = 1;
  while (at < size) {
    std::size_t length = size - at;
    if (!whole) {
      state = state * LCG_MULTIPLIER + LCG_INCREMENT;
      length = std::min<std::size_t>(length, ((state >> LCG_SHIFT) & CHUNK_LENGTH_MASK) + 1);
    }
    // A chunk of its own, so that reading past its end is seen by the sanitizer.
    const std::vector<std::uint8_t> chunk(data + at, data + at + length);
    h.Comm(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
    Check(h, "after a chunk");
    Verdicts split;
    splitter.Push(chunk.data(), chunk.size(),
                  [&split](const std::uint8_t* b, std::size_t n) { Judge(b, n, split); });
    const auto trace = h.TakeTrace();
    const Verdicts logged = Logged(trace);
    // Once the link has left its up state (a reflection, NO CARRIER) or the module has let go
    // of the line (for a game) it receives by other rules, or not at all.
    comparing = comparing && h.engine().link().linkState == t7::LINK_UP &&
                std::find(trace.begin(), trace.end(), RELEASED) == trace.end();
    if (comparing && !(split == logged)) {
      Fail("the capture's module rules",
           "split " + std::to_string(split.received) + " received, " +
               std::to_string(split.badCrc) + " bad; the module logged " +
               std::to_string(logged.received) + " and " + std::to_string(logged.badCrc));
    }
    at += length;
  }

  h.engine().StopLink(true);
  h.engine().ReleaseReceived();
  Check(h, "after the stop");
  if (std::string leaks = h.LeakReport(); !leaks.empty()) Fail("left after the stop", leaks);
  return 0;
}
