// line_sim.h: a noisy modem line, as a pure component driven by time.
//
// Each direction limits bytes to its bit rate (8 bits a byte, one after another), delays them by
// the one-way latency, flips bits at the bit error rate and loses frame-sized bursts of bytes. The
// damage depends only on the seed and the order of the bytes, never on the clock: the same seed
// gives the same damage on the simulated clock and on the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace t7::line {

using Nanos = std::int64_t;  // line time in nanoseconds

inline constexpr Nanos NANOS_PER_MS = 1000000;
inline constexpr Nanos NANOS_PER_SECOND = 1000000000;
inline constexpr std::uint32_t BITS_PER_LINE_BYTE = 8;
inline constexpr std::uint32_t DEFAULT_LINE_BPS = 56000;
inline constexpr std::uint32_t DEFAULT_DROP_BYTES = 128;  // one full DATA frame
inline constexpr std::uint64_t DEFAULT_LINE_SEED = 1;

struct LineConfig {
  std::uint32_t bitsPerSecond = DEFAULT_LINE_BPS;  // 0: no limit
  Nanos latency = 0;                               // one way
  double bitErrorRate = 0;                         // chance that any one bit is flipped
  double dropRate = 0;  // chance that any stretch of dropBytes bytes is lost as a burst
  std::uint32_t dropBytes = DEFAULT_DROP_BYTES;
  std::uint64_t seed = DEFAULT_LINE_SEED;
};

struct LineStats {
  std::uint64_t bytesIn = 0;   // given to the line
  std::uint64_t bytesOut = 0;  // delivered at the far end
  std::uint64_t bitsFlipped = 0;
  std::uint64_t bytesDropped = 0;
  std::uint64_t dropBursts = 0;
};

// LineRandom: splitmix64, so that a seed means the same stream everywhere.
class LineRandom {
 public:
  explicit LineRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  double Unit();  // uniform in (0, 1]
  // Gap: failures before the next success, each trial succeeding with chance p (p in (0, 1]).
  std::uint64_t Gap(double p);

 private:
  std::uint64_t state_;
};

// LineDirection: one direction of the line.
class LineDirection {
 public:
  LineDirection(const LineConfig& config, std::uint64_t stream);

  // Send: bytes given to the line at time now (times never go backwards).
  void Send(std::span<const std::uint8_t> bytes, Nanos now);
  // NextArrival: when the next byte reaches the far end; none while nothing is under way.
  std::optional<Nanos> NextArrival() const;
  // RunEnd: when the last byte arrives of the run that the next byte begins (bytes that follow
  // each other without a pause on the line), but no later than limit. NextArrival when none.
  Nanos RunEnd(Nanos limit) const;
  // Receive: appends to out every byte that has arrived by now, in order.
  void Receive(Nanos now, std::vector<std::uint8_t>& out);
  // Pending: bytes under way (sent, not yet received, not lost).
  std::size_t Pending() const { return transit_.size(); }
  // Queued: bytes given to the line that have not left the sender's end by now (a modem's
  // transmit buffer).
  std::size_t Queued(Nanos now) const;
  // QueuedAtMostFrom: the first time at which Queued() is at most bytes.
  Nanos QueuedAtMostFrom(std::size_t bytes) const;
  // TransmitterFreeAt: when the last byte given to the line has been put on it.
  Nanos TransmitterFreeAt() const { return free_; }
  const LineStats& stats() const { return stats_; }

 private:
  struct Arrival {
    Nanos at;
    std::uint8_t byte;
  };
  Nanos ByteTime();
  Nanos WholeByteTime() const;  // ByteTime without the carried fractions
  std::uint8_t Damage(std::uint8_t byte);
  bool Dropped();

  LineConfig config_;
  LineRandom bitRandom_;
  LineRandom dropRandom_;
  std::uint64_t bitsToError_ = 0;   // clean bits before the next flipped one
  std::uint64_t bytesToBurst_ = 0;  // bytes before the next burst starts
  std::uint32_t burstLeft_ = 0;     // bytes of the current burst still to lose
  bool errors_ = false;
  bool drops_ = false;
  Nanos free_ = 0;               // the transmitter is busy until then
  std::uint64_t remainder_ = 0;  // fractions of a nanosecond carried between bytes
  std::deque<Arrival> transit_;
  LineStats stats_;
};

// LineSimulator: both directions. a is the side that dials (the client), b the service.
struct LineSimulator {
  explicit LineSimulator(const LineConfig& config);
  LineDirection aToB;
  LineDirection bToA;
};

}  // namespace t7::line
