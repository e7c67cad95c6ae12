// serve_metrics.cpp: the far end's metrics as Prometheus text.
#include "server/serve_metrics.h"

#include <algorithm>

#include "link/vocabulary.h"
#include "metrics/exposition.h"
#include "text/plural.h"

namespace t7::service {
namespace {

using metrics::MetricType;

// Counts how links end and what they carried, and renders the figures as Prometheus text or a
// one-line summary. When a link ends, ClassifyEnd gives the cause and NoteEnded adds its counters
// to the ended totals; links still open are passed to Render as live totals and added there. Add
// merges one instance's counts into another, while loop lag stays apart as a maximum that is reset
// when taken.
constexpr double MS_PER_SECOND = 1000.0;
// The order must follow the values of EndCause, because Render pairs label i with ended_[i]. Too
// many labels do not compile, but too few leave null pointers at the end.
constexpr const char* END_CAUSE_LABELS[END_CAUSES] = {
    "client_went", "client_silent", "reflection", "backend", "shutdown", "no_memory", "other",
};
// The label of a NAK that gave no reason (code 0); the reasons' labels are their keys.
constexpr char NAK_NONE_LABEL[] = "none";

// A double holds whole numbers exactly up to 2^53; larger counts are rounded.
double Value(std::uint64_t count) {
  return static_cast<double>(count);
}

const char* NakLabel(std::size_t code) {
  const Term* term = NakReasonTerm(static_cast<std::uint8_t>(code));
  return term != nullptr ? term->key : NAK_NONE_LABEL;
}

}  // namespace

// The backend's wish outranks whatever the engine reports. An engine with no reason of its own
// means that the client went, even while the server is stopping. Only kRequested depends on
// stopping: it gives kShutdown then, kOther otherwise. The switch has no default, so a compiler
// can warn when a new reason is not handled.
EndCause ClassifyEnd(CloseReason engineReason, bool byBackend, bool stopping) {
  if (byBackend) return EndCause::kBackend;
  switch (engineReason) {
    case CloseReason::kNone:
      return EndCause::kClientWent;
    case CloseReason::kClientSilent:
      return EndCause::kClientSilent;
    case CloseReason::kReflection:
      return EndCause::kReflection;
    case CloseReason::kNoMemory:
      return EndCause::kNoMemory;
    case CloseReason::kRequested:
      break;
  }
  return stopping ? EndCause::kShutdown : EndCause::kOther;
}

// Copies one link's counters into the form that can be summed. A new total has to be set here and
// summed in Add, or it is lost on one of the two ways.
LinkTotals LinkTotals::Of(const ServiceCounters& counters) {
  LinkTotals one;
  one.blocksIn = counters.blocksDelivered;
  one.blocksOut = counters.blocksSent;
  one.blocksAcked = counters.blocksAcked;
  one.bytesIn = counters.bytesIn;
  one.bytesOut = counters.bytesOut;
  one.framesRetransmitted = counters.framesRetransmitted;
  one.crcFailures = counters.crcFailures;
  one.framesUnchecked = counters.framesUnchecked;
  one.blocksNotTaken = counters.blocksNotTaken;
  one.blocksAbandoned = counters.blocksAbandoned;
  one.naksSent = counters.naksSent;
  one.naksReceived = counters.naksReceived;
  return one;
}

void LinkTotals::Add(const LinkTotals& other) {
  blocksIn += other.blocksIn;
  blocksOut += other.blocksOut;
  blocksAcked += other.blocksAcked;
  bytesIn += other.bytesIn;
  bytesOut += other.bytesOut;
  framesRetransmitted += other.framesRetransmitted;
  crcFailures += other.crcFailures;
  framesUnchecked += other.framesUnchecked;
  blocksNotTaken += other.blocksNotTaken;
  blocksAbandoned += other.blocksAbandoned;
  // One index runs through both arrays, so naksReceived must be at least as long as naksSent.
  for (std::size_t i = 0; i < naksSent.size(); ++i) {
    naksSent[i] += other.naksSent[i];
    naksReceived[i] += other.naksReceived[i];
  }
}

// Call it once for each link, and leave that link out of the live totals from then on: Render adds
// the two, so a link in both would count twice.
void ServeMetrics::NoteEnded(EndCause cause, const ServiceCounters& counters) {
  ++ended_[static_cast<std::size_t>(cause)];
  endedTotals_.Add(LinkTotals::Of(counters));
}

void ServeMetrics::NoteLoopLag(std::uint64_t lagMs) {
  lagMs_ = std::max(lagMs_, lagMs);
}

// Taking the lag starts a new period. After lags of 5, 40 and 12 ms this returns 40, and a second
// call straight away returns 0.
std::uint64_t ServeMetrics::TakeLag() {
  const std::uint64_t lag = lagMs_;
  lagMs_ = 0;
  return lag;
}

// Lag is left out on purpose of the sums: adding the delays of separate loops means nothing, so
// the longer Render takes one value for each thread.
void ServeMetrics::Add(const ServeMetrics& other) {
  accepted_ += other.accepted_;
  refused_ += other.refused_;
  for (std::size_t i = 0; i < END_CAUSES; ++i) ended_[i] += other.ended_[i];
  endedTotals_.Add(other.endedTotals_);
}

// The list holds one value, shown as thread 0. TakeLag resets the maximum, so this overload
// changes the object, while the one it calls is const.
std::string ServeMetrics::Render(std::size_t open, const LinkTotals& live) {
  return Render(open, live, {TakeLag()});
}

std::string ServeMetrics::Render(std::size_t open, const LinkTotals& live,
                                 const std::vector<std::uint64_t>& lagsMs,
                                 const MemoryFigures& memory) const {
  // Works on a copy, so rendering twice does not add the live links twice. When a link ends, its
  // counts pass from live to endedTotals_ and the sums stay level, as counters must not fall
  // between two readings.
  LinkTotals all = endedTotals_;
  all.Add(live);

  metrics::Exposition out;
  out.Single("t7_serve_links_open", MetricType::kGauge, "Links open now.", Value(open));
  out.Single("t7_serve_links_accepted_total", MetricType::kCounter,
             "Connections accepted and given a link.", Value(accepted_));
  out.Single("t7_serve_links_refused_total", MetricType::kCounter,
             "Connections closed at once, without a link.", Value(refused_));
  out.Family("t7_serve_links_ended_total", MetricType::kCounter, "Links ended, by cause.");
  // Causes with a count of 0 are written too, so each series exists before its first event.
  for (std::size_t i = 0; i < END_CAUSES; ++i) {
    out.Sample({{"reason", END_CAUSE_LABELS[i]}}, Value(ended_[i]));
  }
  out.Single("t7_serve_blocks_received_total", MetricType::kCounter,
             "Blocks received from clients in sequence.", Value(all.blocksIn));
  out.Single("t7_serve_blocks_sent_total", MetricType::kCounter,
             "Blocks sent to clients (first sending only).", Value(all.blocksOut));
  out.Single("t7_serve_blocks_acknowledged_total", MetricType::kCounter,
             "Blocks sent to clients that they acknowledged.", Value(all.blocksAcked));
  out.Single("t7_serve_bytes_received_total", MetricType::kCounter, "Bytes received from clients.",
             Value(all.bytesIn));
  out.Single("t7_serve_bytes_sent_total", MetricType::kCounter, "Bytes sent to clients.",
             Value(all.bytesOut));
  out.Single("t7_serve_frames_retransmitted_total", MetricType::kCounter, "DATA frames sent again.",
             Value(all.framesRetransmitted));
  out.Family("t7_serve_naks_total", MetricType::kCounter,
             "NAK frames, by direction (sent to or received from clients) and reason.");
  // The index is the NAK code itself, and each code gives one sample for either direction.
  for (std::size_t i = 0; i < all.naksSent.size(); ++i) {
    out.Sample({{"direction", "sent"}, {"reason", NakLabel(i)}}, Value(all.naksSent[i]));
    out.Sample({{"direction", "received"}, {"reason", NakLabel(i)}}, Value(all.naksReceived[i]));
  }
  out.Single("t7_serve_crc_failures_total", MetricType::kCounter,
             "Frames from clients whose CRC did not match.", Value(all.crcFailures));
  out.Single("t7_serve_frames_unchecked_total", MetricType::kCounter,
             "Frames from clients passed over unchecked: their bytes had spent the credit that "
             "bounds the cost of checking them.",
             Value(all.framesUnchecked));
  out.Single("t7_serve_blocks_not_taken_total", MetricType::kCounter,
             "Blocks from clients not taken (nor acknowledged, so the client keeps them) while "
             "the server drained or held more memory than its limit.",
             Value(all.blocksNotTaken));
  out.Single("t7_serve_blocks_abandoned_total", MetricType::kCounter,
             "Blocks held for a client, dropped unsent or unacknowledged when its INIT opened "
             "the link afresh.",
             Value(all.blocksAbandoned));
  out.Family("t7_serve_loop_lag_seconds", MetricType::kGauge,
             "Longest delay of the event loop in running a timer that was due, in the last "
             "second.");
  for (std::size_t thread = 0; thread < lagsMs.size(); ++thread) {
    // The thread label is the value's place in lagsMs, so the caller must keep the threads in the
    // same order from one reading to the next. 250 ms is written as 0.25.
    out.Sample({{"thread", std::to_string(thread)}},
               static_cast<double>(lagsMs[thread]) / MS_PER_SECOND);
  }
  out.Single("t7_serve_memory_held_bytes", MetricType::kGauge,
             "Bytes the links hold for their clients: blocks waiting and in flight, bytes unsent.",
             Value(memory.held));
  out.Single("t7_serve_memory_limit_bytes", MetricType::kGauge,
             "Bytes held above which the links that hold the most take no new blocks.",
             Value(memory.limit));
  out.Single("t7_serve_links_held", MetricType::kGauge,
             "Links taking no new blocks until the bytes held fall below the limit.",
             Value(memory.linksHeld));
  return out.text();
}

// Covers ended links only, so whatever open links have carried is missing until NoteEnded has run
// for them. The number of links is the sum over the causes: 3 gone and 1 silent make 4, whatever
// accepted_ says.
std::string ServeMetrics::Summary() const {
  std::uint64_t links = 0;
  for (const std::uint64_t count : ended_) links += count;
  const LinkTotals& all = endedTotals_;
  return text::Plural(links, "link", "links") + ", " +
         text::Plural(all.blocksIn, "block", "blocks") + " in, " + std::to_string(all.blocksOut) +
         " out of which " + std::to_string(all.blocksAcked) + " acknowledged, " +
         std::to_string(all.framesRetransmitted) + " frames sent again";
}

}  // namespace t7::service
