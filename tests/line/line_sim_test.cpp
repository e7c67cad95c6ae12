// The line simulator: timing, damage, and that a seed means the same damage.
#include "line/line_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace t7::line {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is i * 7 + 3 modulo 256. As 7 is odd, the 256 values in a row all differ, so a lost,
// shifted or swapped byte shows up in a comparison.
Bytes Pattern(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Through: every byte sent at time 0, received after the line has gone quiet.
Bytes Through(const LineConfig& config, const Bytes& bytes, LineStats* stats = nullptr) {
  LineDirection line(config, 1);
  line.Send(bytes, 0);
  // The loop ends only because Receive at the time given by NextArrival takes at least that one
  // byte off the line.
  Bytes out;
  while (auto at = line.NextArrival()) line.Receive(*at, out);
  if (stats != nullptr) *stats = line.stats();
  return out;
}

TEST(LineSim, BytesTakeTheirBitTimeOneAfterAnotherPlusTheLatency) {
  LineConfig config;
  config.bitsPerSecond = DEFAULT_LINE_BPS;  // 7000 bytes a second
  config.latency = 75 * NANOS_PER_MS;
  LineDirection line(config, 1);
  const Bytes bytes = Pattern(7000);
  line.Send(bytes, 0);
  // The fraction of a nanosecond must carry over from byte to byte: 7000 bytes at 142857 ns each
  // would end at 999,999,000 ns, short of the second.
  EXPECT_EQ(line.TransmitterFreeAt(), NANOS_PER_SECOND) << "7000 bytes at 56000 bit/s";
  EXPECT_EQ(*line.NextArrival(), 142857 + config.latency) << "the first byte, whole";
  Bytes out;
  // Byte 3500 ends exactly at this moment, so the count also checks that Receive includes arrivals
  // at the given time itself.
  line.Receive(config.latency + NANOS_PER_SECOND / 2, out);
  EXPECT_EQ(out.size(), 3500u);
  line.Receive(config.latency + NANOS_PER_SECOND, out);
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(line.NextArrival());
}

TEST(LineSim, AnIdleLineStartsAgainFromTheTimeOfSending) {
  LineConfig config;
  config.bitsPerSecond = 8000;  // a millisecond a byte
  LineDirection line(config, 1);
  line.Send(Bytes{1}, 0);
  // The line has been free since 1 ms, so this byte starts at 10 ms and ends at 11 ms, not at 2
  // ms. Both times rely on a default latency of zero.
  line.Send(Bytes{2}, 10 * NANOS_PER_MS);
  Bytes out;
  line.Receive(NANOS_PER_MS, out);
  EXPECT_EQ(out, Bytes{1});
  EXPECT_EQ(*line.NextArrival(), 11 * NANOS_PER_MS);
}

TEST(LineSim, NoRateLimitMeansLatencyOnly) {
  LineConfig config;
  // Zero is a special value for no limit, so all 1000 bytes arrive at the same instant.
  config.bitsPerSecond = 0;
  config.latency = 5 * NANOS_PER_MS;
  LineDirection line(config, 1);
  line.Send(Pattern(1000), 0);
  EXPECT_EQ(*line.NextArrival(), config.latency);
  Bytes out;
  line.Receive(config.latency, out);
  EXPECT_EQ(out.size(), 1000u);
}

TEST(LineSim, BitErrorsFollowTheRateAndTheSeed) {
  LineConfig config;
  config.bitErrorRate = 1e-3;
  config.seed = 42;
  const Bytes sent = Pattern(200000);  // 1.6 million bits: about 1600 errors
  LineStats stats;
  const Bytes out = Through(config, sent, &stats);
  ASSERT_EQ(out.size(), sent.size()) << "bit errors lose no bytes";
  std::uint64_t flipped = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // XOR leaves a one for each changed bit. Indexing `out` by positions in `sent` needs the equal
    // sizes asserted above.
    flipped += static_cast<std::uint64_t>(__builtin_popcount(sent[i] ^ out[i]));
  }
  EXPECT_EQ(flipped, stats.bitsFlipped);
  EXPECT_NEAR(static_cast<double>(flipped), 1600.0, 200.0);

  EXPECT_EQ(Through(config, sent), out) << "the same seed, the same damage";
  config.seed = 43;
  EXPECT_NE(Through(config, sent), out);
  config.bitErrorRate = 0;
  EXPECT_EQ(Through(config, sent), sent);
}

TEST(LineSim, DropBurstsLoseWholeRunsOfBytes) {
  LineConfig config;
  config.dropRate = 0.05;  // one stretch of 128 bytes in twenty
  config.dropBytes = 128;
  config.seed = 7;
  // A whole number of 128-byte stretches, so no burst is cut short at the end and bytes dropped is
  // exactly bursts times 128.
  Bytes sent(128 * 2000);
  std::iota(sent.begin(), sent.end(), 0);  // bytes wrap; positions are told by the stats
  LineStats stats;
  const Bytes out = Through(config, sent, &stats);
  EXPECT_EQ(stats.bytesDropped, stats.dropBursts * config.dropBytes);
  EXPECT_EQ(out.size() + stats.bytesDropped, sent.size());
  // 2000 stretches at 0.05 give 100 expected bursts.
  EXPECT_NEAR(static_cast<double>(stats.dropBursts), 100.0, 30.0);
  EXPECT_EQ(Through(config, sent), out);
}

TEST(LineSim, DamageDoesNotDependOnHowTheBytesAreTimed) {
  LineConfig config;
  config.bitErrorRate = 1e-3;
  config.dropRate = 0.05;
  config.seed = 9;
  const Bytes sent = Pattern(50000);
  const Bytes atOnce = Through(config, sent);
  LineDirection line(config, 1);
  Bytes out;
  // Damage has to follow a byte's position in the stream, not the Send call or the time. The
  // pieces go out 333 ms apart, and the last holds only 50 bytes (50000 - 150 * 333).
  for (std::size_t i = 0; i < sent.size(); i += 333) {
    const std::size_t n = std::min<std::size_t>(333, sent.size() - i);
    line.Send(std::span(sent).subspan(i, n), static_cast<Nanos>(i) * NANOS_PER_MS);
    line.Receive(static_cast<Nanos>(i) * NANOS_PER_MS, out);
  }
  while (auto at = line.NextArrival()) line.Receive(*at, out);
  EXPECT_EQ(out, atOnce);
}

TEST(LineSim, TheTwoDirectionsAreDamagedIndependently) {
  LineConfig config;
  // About 800 flips among 80,000 bits each way, so equal outputs would mean both directions drew
  // the same damage from the one seed.
  config.bitErrorRate = 1e-2;
  LineSimulator line(config);
  const Bytes sent = Pattern(10000);
  line.aToB.Send(sent, 0);
  line.bToA.Send(sent, 0);
  Bytes ab;
  Bytes ba;
  line.aToB.Receive(NANOS_PER_SECOND * 10, ab);
  line.bToA.Receive(NANOS_PER_SECOND * 10, ba);
  EXPECT_NE(ab, ba);
}

}  // namespace
}  // namespace t7::line
