// serve_metrics.h: what `t7 serve --metrics` counts: links accepted, refused, open and ended by
// cause, and the traffic of every link (blocks, bytes, frames sent again, NAKs, CRC failures,
// frames passed over unchecked, blocks not taken or abandoned),
// the ended links' kept in totals and the open links' added when the text is made; and the
// delay of the event loop. Each serving thread counts in one of its own; the text is made from
// their sum.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/vocabulary.h"
#include "service/service_engine.h"

namespace t7::service {

// EndCause: why a link ended, as the metrics label it.
enum class EndCause : std::uint8_t {
  kClientWent,    // the client closed its connection, or it failed
  kClientSilent,  // the client said nothing within the limit
  kReflection,    // the service's own frames came back
  kBackend,       // the backend closed, failed or ended the link
  kShutdown,      // the service stopped
  kNoMemory,      // the link's storage could not grow
  kOther,         // a limit or a hang-up of the service's
};
inline constexpr std::size_t END_CAUSES = static_cast<std::size_t>(EndCause::kOther) + 1;

// ClassifyEnd: the cause from what the engine says and who asked for the end.
EndCause ClassifyEnd(CloseReason engineReason, bool byBackend, bool stopping);

// LinkTotals: the counters of links, summed.
struct LinkTotals {
  std::uint64_t blocksIn = 0;
  std::uint64_t blocksOut = 0;
  std::uint64_t blocksAcked = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t framesRetransmitted = 0;
  std::uint64_t crcFailures = 0;
  std::uint64_t framesUnchecked = 0;
  std::uint64_t blocksNotTaken = 0;
  std::uint64_t blocksAbandoned = 0;
  std::array<std::uint64_t, NAK_CODE_SLOTS> naksSent{};
  std::array<std::uint64_t, NAK_CODE_SLOTS> naksReceived{};
  static LinkTotals Of(const ServiceCounters& counters);
  void Add(const LinkTotals& other);
};

// MemoryFigures: the server's bytes held for its clients, its limit, and the links held for it.
struct MemoryFigures {
  std::uint64_t held = 0;
  std::uint64_t limit = 0;
  std::uint64_t linksHeld = 0;
};

class ServeMetrics {
 public:
  void NoteAccepted() { ++accepted_; }
  // SetRefused: the connections the listener has closed at once (it counts them).
  void SetRefused(std::uint64_t count) { refused_ = count; }
  // NoteEnded: a link has ended; its counters join the totals.
  void NoteEnded(EndCause cause, const ServiceCounters& counters);
  // NoteLoopLag: a due timer ran lagMs late; the longest since the last Render is reported.
  void NoteLoopLag(std::uint64_t lagMs);
  // TakeLag: the longest lag noted since the last take, which starts a new period.
  std::uint64_t TakeLag();
  // Add: other's counts and totals join these (the lag stays each thread's own).
  void Add(const ServeMetrics& other);
  // Render: the text, with open links whose counters sum to live, and this loop's lag as thread
  // 0's. Starts a new lag period.
  std::string Render(std::size_t open, const LinkTotals& live);
  // Render: the same with each thread's lag, in the order of the threads, and the memory held.
  std::string Render(std::size_t open, const LinkTotals& live,
                     const std::vector<std::uint64_t>& lagsMs,
                     const MemoryFigures& memory = {}) const;
  // Summary: one line on the links that have ended: "3 links, 120 blocks in, 118 out of which
  // 118 acknowledged, 0 frames sent again".
  std::string Summary() const;
  const LinkTotals& endedTotals() const { return endedTotals_; }

 private:
  std::uint64_t accepted_ = 0;
  std::uint64_t refused_ = 0;
  std::array<std::uint64_t, END_CAUSES> ended_{};
  LinkTotals endedTotals_;
  std::uint64_t lagMs_ = 0;
};

}  // namespace t7::service
