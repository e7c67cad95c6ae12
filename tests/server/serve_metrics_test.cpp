// The far end's metrics: why a link ended, and totals that hold ended and open links alike.
#include "server/serve_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace t7::service {
namespace {

// The cases fix an order of precedence. An end by the backend wins over the engine's reason, even
// kNoMemory, and over a stopping server. The stopping flag decides only a kRequested end without
// the backend: kShutdown when set, kOther when not. With kNone the client went, stopping or not.
TEST(ServeMetricsTest, TheCauseOfAnEnd) {
  struct Case {
    CloseReason engine;
    bool byBackend;
    bool stopping;
    EndCause cause;
  };
  const Case cases[] = {
      {CloseReason::kNone, false, false, EndCause::kClientWent},
      {CloseReason::kNone, false, true, EndCause::kClientWent},
      {CloseReason::kClientSilent, false, false, EndCause::kClientSilent},
      {CloseReason::kReflection, false, false, EndCause::kReflection},
      {CloseReason::kRequested, true, false, EndCause::kBackend},
      {CloseReason::kRequested, true, true, EndCause::kBackend},
      {CloseReason::kRequested, false, true, EndCause::kShutdown},
      {CloseReason::kRequested, false, false, EndCause::kOther},
      {CloseReason::kNoMemory, false, false, EndCause::kNoMemory},
      {CloseReason::kNoMemory, false, true, EndCause::kNoMemory},
      {CloseReason::kNoMemory, true, false, EndCause::kBackend},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyEnd(c.engine, c.byBackend, c.stopping), c.cause)
        << static_cast<int>(c.engine) << " " << c.byBackend << " " << c.stopping;
  }
}

// Value: the sample's value in the text ("" when it is not there).
std::string Value(const std::string& text, const std::string& sample) {
  // The newline before and the space after make the match a whole sample name with its labels, at
  // the start of a line: a longer name or a "# HELP" line does not match. A sample on the very
  // first line of the text would not be found.
  const auto at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return "";
  // Skips the newline, the sample and the space, so from is the value's first character.
  const auto from = at + sample.size() + 2;
  // Without a closing newline, find gives npos and substr stops at the end of the text.
  return text.substr(from, text.find('\n', from) - from);
}

TEST(ServeMetricsTest, EndedAndOpenLinksAddUp) {
  ServeMetrics metrics;
  ServiceCounters ended;
  ended.blocksDelivered = 5;
  ended.bytesOut = 700;
  ended.naksSent[NAK_BAD_CRC] = 2;
  metrics.NoteAccepted();
  metrics.NoteAccepted();
  metrics.NoteEnded(EndCause::kClientSilent, ended);
  ServiceCounters open;
  open.blocksDelivered = 7;
  open.crcFailures = 1;
  // The longer lag of the two must be shown, in seconds: 12 ms reads 0.012.
  metrics.NoteLoopLag(3);
  metrics.NoteLoopLag(12);

  // The open link comes in only through this call, so blocks received are 5 ended + 7 open = 12.
  const std::string text = metrics.Render(1, LinkTotals::Of(open));
  EXPECT_EQ(Value(text, "t7_serve_links_open"), "1");
  EXPECT_EQ(Value(text, "t7_serve_links_accepted_total"), "2");
  EXPECT_EQ(Value(text, "t7_serve_links_ended_total{reason=\"client_silent\"}"), "1");
  EXPECT_EQ(Value(text, "t7_serve_links_ended_total{reason=\"client_went\"}"), "0");
  EXPECT_EQ(Value(text, "t7_serve_blocks_received_total"), "12");
  EXPECT_EQ(Value(text, "t7_serve_bytes_sent_total"), "700");
  EXPECT_EQ(Value(text, "t7_serve_crc_failures_total"), "1");
  EXPECT_EQ(Value(text, "t7_serve_naks_total{direction=\"sent\",reason=\"bad_crc\"}"), "2");
  EXPECT_EQ(Value(text, "t7_serve_loop_lag_seconds{thread=\"0\"}"), "0.012");
  // The Render above closed the period, so this one, with no lag noted since, must show 0. A
  // second Render placed before the 0.012 check would break it.
  EXPECT_EQ(Value(metrics.Render(0, {}), "t7_serve_loop_lag_seconds{thread=\"0\"}"), "0")
      << "the lag is the longest of one period";
}

// Each counter of the engine's reaches its series, summed over ended links, other threads' ended
// links and open links.
TEST(ServeMetricsTest, EngineCountersAreSummedIntoTheirSeries) {
  struct Case {
    std::uint64_t ServiceCounters::*counter;
    const char* series;
  };
  const Case cases[] = {
      {&ServiceCounters::framesUnchecked, "t7_serve_frames_unchecked_total"},
      {&ServiceCounters::blocksNotTaken, "t7_serve_blocks_not_taken_total"},
      {&ServiceCounters::blocksAbandoned, "t7_serve_blocks_abandoned_total"},
  };
  for (const Case& c : cases) {
    // The amounts 2, 5 and 3 make a missing source show in the sum: 10 with all three, but 8, 5 or
    // 7 with one left out.
    ServiceCounters ended;
    ended.*c.counter = 2;
    ServiceCounters elsewhere;
    elsewhere.*c.counter = 5;
    ServiceCounters open;
    open.*c.counter = 3;
    ServeMetrics metrics;
    metrics.NoteEnded(EndCause::kClientWent, ended);
    ServeMetrics otherThread;
    otherThread.NoteEnded(EndCause::kNoMemory, elsewhere);
    metrics.Add(otherThread);

    const std::string text = metrics.Render(1, LinkTotals::Of(open), {0});
    EXPECT_EQ(Value(text, c.series), "10") << c.series;
    EXPECT_NE(text.find("# HELP " + std::string(c.series) + " "), std::string::npos) << c.series;
    EXPECT_NE(text.find("# TYPE " + std::string(c.series) + " counter"), std::string::npos)
        << c.series;
    // Only otherThread noted a kNoMemory end, so the 1 shows that Add carries the counts by cause
    // too.
    EXPECT_EQ(Value(text, "t7_serve_links_ended_total{reason=\"no_memory\"}"), "1");
  }
}

}  // namespace
}  // namespace t7::service
