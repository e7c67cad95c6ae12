// connect_report.cpp: the interval lines and the closing report of `t7 connect`.
#include "cli/connect_report.h"

#include <cstdio>
#include <map>

#include "cli/commands.h"
#include "report/verb_voice.h"
#include "text/plural.h"

namespace t7::cli {
namespace {

constexpr double MS_PER_SECOND = 1000;

// ByReason: NAK counts by reason code, codes beyond the table left out.
report::NakCounts ByReason(const std::map<std::uint8_t, std::uint64_t>& counts) {
  // Starts with a zero for each reason, so a code that the map does not hold reads as 0.
  report::NakCounts byReason{};
  for (const auto& [reason, count] : counts) {
    // The code is used as an index, so this test keeps one past the table from writing beyond the
    // array. The sum of the result can therefore be lower than the sum of the map.
    if (reason < byReason.size()) byReason[reason] = count;
  }
  return byReason;
}

}  // namespace

// All arguments but startedAt are kept as references, so the caller's objects must outlive this
// report; Close still reads them at the end of the run.
ConnectReport::ConnectReport(runtime::AsioLoop& loop, runtime::HostRuntime& runtime,
                             const ConnectOptions& options, const runtime::SendPacer& pacer,
                             const InputBlocks& input, const OutputBlocks& output,
                             StatusLine& status, std::uint64_t startedAt)
    : loop_(loop),
      runtime_(runtime),
      options_(options),
      pacer_(pacer),
      input_(input),
      output_(output),
      status_(status),
      startedAt_(startedAt),
      interval_("connect", options.intervalSeconds, options.json, stderr) {}

// The timer's callback holds this object's address, so the timer must not outlive it.
ConnectReport::~ConnectReport() {
  loop_.CancelTimer(intervalTimer_);
}

void ConnectReport::StartIntervals() {
  // With no period no timer is started, and intervalTimer_ stays NO_TIMER.
  if (interval_.PeriodMs() == 0) return;
  // The status line is cleared first, so that the figures do not land on top of it. The time
  // printed counts from startedAt_, not from this call.
  intervalTimer_ = loop_.StartTimer(interval_.PeriodMs(), true, [this] {
    status_.Clear();
    interval_.Print(loop_.Now() - startedAt_, Totals());
  });
}

// Sent blocks are the acknowledged ones: a block still on its way is not in the figure yet.
report::Tally ConnectReport::Totals() const {
  const auto& counters = runtime_.Counters();
  report::Tally tally;
  tally.bytesSent = counters.bytesWritten;
  tally.bytesReceived = counters.bytesRead;
  tally.blocksSent = pacer_.Acknowledged();
  tally.blocksReceived = output_.Received();
  tally.retransmissions = counters.retransmissions;
  const report::NakCounts sent = ByReason(counters.naksSent);
  const report::NakCounts received = ByReason(counters.naksReceived);
  // Both directions are added up by reason: 2 sent and 1 received for the same reason give 3.
  // CloseJson keeps them apart.
  for (std::size_t reason = 0; reason < tally.naks.size(); ++reason) {
    tally.naks[reason] = sent[reason] + received[reason];
  }
  return tally;
}

// The text form uses neither status nor fault; only the JSON object carries them. Clauses are
// added only where they have something to tell, for example "12 blocks sent and acknowledged, 9
// received; 2 blocks not acknowledged (1 never handed to the module)".
void ConnectReport::Close(int status, const std::string& fault) {
  if (options_.json) {
    CloseJson(status, fault);
    return;
  }
  std::string text = text::Plural(pacer_.Acknowledged(), "block", "blocks") +
                     " sent and acknowledged, " + std::to_string(output_.Received()) + " received";
  if (input_.Refused() != 0) {
    text += "; " + text::Plural(input_.Refused(), "line", "lines") + " refused";
  }
  const std::uint64_t unacknowledged = pacer_.Unacknowledged();
  if (unacknowledged != 0) {
    text += "; " + text::Plural(unacknowledged, "block", "blocks") + " not acknowledged (" +
            std::to_string(pacer_.Queued()) + " never handed to the module)";
  }
  if (!input_.Ended()) text += "; input not read to its end";
  if (input_.NotLines()) text += "; for input that is not lines of text, use --raw";
  status_.Say(text);
}

// The time is turned from milliseconds into seconds, 2500 giving 2.5. An empty fault becomes null.
// The error is the last message said, but null when the status is EXIT_OK, even if something was
// said during the run.
void ConnectReport::CloseJson(int status, const std::string& fault) {
  status_.Clear();
  const auto& counters = runtime_.Counters();
  report::PrintJsonLine(
      stderr,
      report::Json{{"t7", "connect"},
                   {"target", options_.target},
                   {"exit_status", status},
                   {"seconds", static_cast<double>(loop_.Now() - startedAt_) / MS_PER_SECOND},
                   {"blocks",
                    {{"acknowledged", pacer_.Acknowledged()},
                     {"received", output_.Received()},
                     {"refused_lines", input_.Refused()},
                     {"unacknowledged", pacer_.Unacknowledged()},
                     {"never_handed", pacer_.Queued()}}},
                   {"bytes", {{"written", counters.bytesWritten}, {"read", counters.bytesRead}}},
                   {"retransmissions", counters.retransmissions},
                   {"naks_sent", report::NakJson(ByReason(counters.naksSent))},
                   {"naks_received", report::NakJson(ByReason(counters.naksReceived))},
                   {"input_ended", input_.Ended()},
                   {"fault", fault.empty() ? report::Json(nullptr) : report::Json(fault)},
                   {"error", status == EXIT_OK || report::LastSaid().empty()
                                 ? report::Json(nullptr)
                                 : report::Json(report::LastSaid())}});
  report::ClosingObjectWritten();
}

}  // namespace t7::cli
