// The round trip estimate, the bytes let be in flight, and the rates that speed codes name.
#include "service/path_model.h"

#include <gtest/gtest.h>

namespace t7::service {
namespace {

constexpr std::size_t FULL_FRAME = MAX_DATA_PAYLOAD + FRAME_OVERHEAD;

TEST(RoundTrip, SmoothsTheSamplesAndKeepsTheLeast) {
  RoundTrip rtt;
  EXPECT_FALSE(rtt.Measured());
  rtt.Sample(200);
  EXPECT_EQ(rtt.Smoothed(), 200);
  EXPECT_EQ(rtt.Least(), 200);
  // One late sample moves the smoothed figure by an eighth of the difference.
  rtt.Sample(600);
  EXPECT_EQ(rtt.Smoothed(), 250);
  EXPECT_EQ(rtt.Least(), 200);
  rtt.Sample(120);
  EXPECT_EQ(rtt.Least(), 120);
  EXPECT_EQ(rtt.samples(), 3u);
}

TEST(PathWindow, IsTwiceTheBandwidthDelayProductAndNeverBelowFourFrames) {
  struct Case {
    const char* name;
    double startRate;    // bytes a second named by the INIT (0: none)
    double sampledRate;  // bytes per ms measured (0: none)
    Millis rtt;          // 0: not measured
    std::optional<std::size_t> window;
  };
  const Case cases[] = {
      {"nothing known: only the window of 16", 0, 0, 0, std::nullopt},
      {"a rate but no round trip yet", 7000, 0, 0, std::nullopt},
      {"56k, 200 ms: 2 x 1400 bytes", 7000, 0, 200, 2800},
      {"2400 bit/s, 200 ms: four full frames", 300, 0, 200, 4 * FULL_FRAME},
      {"measured faster than named", 300, 7.0, 200, 2800},
      {"measured, no speed code", 0, 3.5, 50, 4 * FULL_FRAME},
      {"measured, no speed code, a long path", 0, 3.5, 1000, 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathWindow path;
    RoundTrip rtt;
    path.StartRate(c.startRate);
    if (c.sampledRate > 0) path.RateSample(c.sampledRate, 0);
    if (c.rtt > 0) rtt.Sample(c.rtt);
    EXPECT_EQ(path.Window(rtt), c.window);
  }
}

TEST(PathWindow, ForgetsABestRateTwoPeriodsOld) {
  PathWindow path;
  RoundTrip rtt;
  rtt.Sample(1000);
  path.RateSample(7.0, 0);
  path.RateSample(1.0, RATE_PERIOD_MS);  // a new period: the old best still counts
  EXPECT_EQ(path.Window(rtt), std::optional<std::size_t>(14000));
  path.RateSample(1.0, 2 * RATE_PERIOD_MS);  // and now it is gone
  EXPECT_EQ(path.Window(rtt), std::optional<std::size_t>(2000));
}

TEST(SpeedCodeRate, NamesTheSpeedTableAndNothingElse) {
  struct Case {
    std::uint8_t code;
    double bytesPerSecond;
  };
  const Case cases[] = {
      {SPEED_CODE_OTHER, 0},
      {SPEED_CODE_NETWORK, 0},
      {9, 0},
      {10, 300 / 8.0},
      {25, 33600 / 8.0},
      {26, 32000 / 8.0},
      {36, 7000},
      {40, 61333 / 8.0},
      {41, 0},
      {255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_DOUBLE_EQ(SpeedCodeRate(c.code), c.bytesPerSecond);
  }
}

}  // namespace
}  // namespace t7::service
