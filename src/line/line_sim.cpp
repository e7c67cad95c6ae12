// line_sim.cpp: the noisy line.
#include "line/line_sim.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace t7::line {
namespace {

// splitmix64's constants.
constexpr std::uint64_t MIX_INCREMENT = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t MIX_MULTIPLIER_1 = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t MIX_MULTIPLIER_2 = 0x94D049BB133111EBULL;
constexpr int MIX_SHIFT_1 = 30;
constexpr int MIX_SHIFT_2 = 27;
constexpr int MIX_SHIFT_3 = 31;
constexpr int UNIT_BITS = 53;  // a double's mantissa
constexpr int UNIT_SHIFT = 64 - UNIT_BITS;

// Each direction and each kind of damage draws from a stream of its own, so changing one
// parameter leaves the other damage where it was.
constexpr std::uint64_t STREAM_SPACING = 0x632BE59BD9B4E019ULL;
constexpr std::uint64_t DROP_STREAM = 0x7F4A7C159E3779B9ULL;

constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t LineRandom::Next() {
  std::uint64_t z = (state_ += MIX_INCREMENT);
  z = (z ^ (z >> MIX_SHIFT_1)) * MIX_MULTIPLIER_1;
  z = (z ^ (z >> MIX_SHIFT_2)) * MIX_MULTIPLIER_2;
  return z ^ (z >> MIX_SHIFT_3);
}

// Keeps the top 53 bits and adds 1, so the result can be 1 but not 0, whose logarithm Gap could
// not use.
double LineRandom::Unit() {
  return static_cast<double>((Next() >> UNIT_SHIFT) + 1) * std::ldexp(1.0, -UNIT_BITS);
}

// Draws the whole gap at once instead of one trial per bit or byte: with p = 0.5 and a draw of
// 0.2, ln 0.2 / ln 0.5 = 2.32, so 2 failures come first. p must be above 0, which the
// constructor's errors_ and drops_ checks ensure.
std::uint64_t LineRandom::Gap(double p) {
  if (p >= 1.0) return 0;
  const double gap = std::floor(std::log(Unit()) / std::log1p(-p));
  // A tiny p can give a gap beyond 64 bits, and converting such a double to an integer is
  // undefined.
  return gap >= static_cast<double>(NEVER) ? NEVER : static_cast<std::uint64_t>(gap);
}

LineDirection::LineDirection(const LineConfig& config, std::uint64_t stream)
    : config_(config),
      bitRandom_(config.seed + stream * STREAM_SPACING),
      dropRandom_((config.seed + stream * STREAM_SPACING) ^ DROP_STREAM) {
  errors_ = config_.bitErrorRate > 0;
  drops_ = config_.dropRate > 0 && config_.dropBytes > 0;
  if (errors_) bitsToError_ = bitRandom_.Gap(config_.bitErrorRate);
  if (drops_) {
    // A burst takes dropBytes bytes, so the chance that one starts at a given byte is that much
    // smaller: 0.1 with 128 bytes gives about 0.00078.
    bytesToBurst_ = dropRandom_.Gap(std::min(1.0, config_.dropRate / config_.dropBytes));
  }
}

// Carries the division's remainder so that rounding doesn't add up: at 56000 bit/s a byte takes
// 142857 ns with 8000 left over, and every seventh byte gets one nanosecond more, making exactly 1
// ms for seven.
Nanos LineDirection::ByteTime() {
  if (config_.bitsPerSecond == 0) return 0;
  const std::uint64_t numerator = static_cast<std::uint64_t>(BITS_PER_LINE_BYTE) * NANOS_PER_SECOND;
  auto time = static_cast<Nanos>(numerator / config_.bitsPerSecond);
  remainder_ += numerator % config_.bitsPerSecond;
  if (remainder_ >= config_.bitsPerSecond) {
    remainder_ -= config_.bitsPerSecond;
    ++time;
  }
  return time;
}

// Gaps run on across bytes. With bitsToError_ at 3, bit 3 (counted from the lowest) flips; if the
// next gap is 10, bits 4 to 7 use up four of it and 6 remain, so bit 6 of the next byte flips.
std::uint8_t LineDirection::Damage(std::uint8_t byte) {
  if (!errors_) return byte;
  std::uint64_t bit = 0;
  while (bitsToError_ < BITS_PER_LINE_BYTE - bit) {
    bit += bitsToError_;
    byte = static_cast<std::uint8_t>(byte ^ (1U << bit));
    ++stats_.bitsFlipped;
    ++bit;
    bitsToError_ = bitRandom_.Gap(config_.bitErrorRate);
  }
  bitsToError_ -= BITS_PER_LINE_BYTE - bit;
  return byte;
}

bool LineDirection::Dropped() {
  if (!drops_) return false;
  if (burstLeft_ == 0) {
    if (bytesToBurst_ > 0) {
      --bytesToBurst_;
      return false;
    }
    burstLeft_ = config_.dropBytes;
    ++stats_.dropBursts;
    // The new gap counts from the end of this burst, as bytesToBurst_ stands still while
    // burstLeft_ runs down; a gap of 0 puts two bursts back to back.
    bytesToBurst_ = dropRandom_.Gap(std::min(1.0, config_.dropRate / config_.dropBytes));
  }
  --burstLeft_;
  return true;
}

void LineDirection::Send(std::span<const std::uint8_t> bytes, Nanos now) {
  stats_.bytesIn += bytes.size();
  for (const std::uint8_t original : bytes) {
    const Nanos start = std::max(now, free_);
    free_ = start + ByteTime();
    // A lost byte still takes its time on the line.
    const std::uint8_t byte = Damage(original);
    // Asked after Damage, so lost bytes use up bit errors too: changing the drop settings leaves
    // the flips on the same bits, and bitsFlipped includes flips in lost bytes.
    if (Dropped()) {
      ++stats_.bytesDropped;
      continue;
    }
    // free_ doesn't go back and the latency is fixed, so transit_ stays sorted by arrival time;
    // Receive and RunEnd rely on that.
    transit_.push_back({free_ + config_.latency, byte});
  }
}

Nanos LineDirection::WholeByteTime() const {
  if (config_.bitsPerSecond == 0) return 0;
  return static_cast<Nanos>(static_cast<std::uint64_t>(BITS_PER_LINE_BYTE) * NANOS_PER_SECOND /
                            config_.bitsPerSecond);
}

std::size_t LineDirection::Queued(Nanos now) const {
  if (config_.bitsPerSecond == 0 || free_ <= now) return 0;
  const Nanos byteTime = std::max<Nanos>(WholeByteTime(), 1);
  // Worked out from the time left, so lost bytes count as well. Rounded up for a byte partly sent:
  // 150000 ns left at 142857 ns a byte is 2 bytes.
  return static_cast<std::size_t>((free_ - now + byteTime - 1) / byteTime);
}

Nanos LineDirection::QueuedAtMostFrom(std::size_t bytes) const {
  if (config_.bitsPerSecond == 0) return 0;
  const Nanos byteTime = std::max<Nanos>(WholeByteTime(), 1);
  const Nanos left = static_cast<Nanos>(bytes) * byteTime;  // Queued(t) <= bytes: free_ - t <= left
  return free_ > left ? free_ - left : 0;
}

Nanos LineDirection::RunEnd(Nanos limit) const {
  if (transit_.empty()) return limit;
  // Back to back means one byte time apart, give or take the carried nanosecond; a lost byte
  // leaves a pause as a real line would.
  const Nanos spacing = WholeByteTime() + 1;
  Nanos end = transit_.front().at;
  for (auto it = transit_.begin() + 1; it != transit_.end(); ++it) {
    // The limit holds back only the bytes after the first: the front's time is returned even when
    // it is later.
    if (it->at - end > spacing || it->at > limit) break;
    end = it->at;
  }
  return end;
}

std::optional<Nanos> LineDirection::NextArrival() const {
  if (transit_.empty()) return std::nullopt;
  return transit_.front().at;
}

void LineDirection::Receive(Nanos now, std::vector<std::uint8_t>& out) {
  while (!transit_.empty() && transit_.front().at <= now) {
    out.push_back(transit_.front().byte);
    transit_.pop_front();
    ++stats_.bytesOut;
  }
}

namespace {
// Distinct numbers give the two directions different damage from one seed; changing either changes
// what every seed yields for that direction.
constexpr std::uint64_t STREAM_A_TO_B = 1;
constexpr std::uint64_t STREAM_B_TO_A = 2;
}  // namespace

LineSimulator::LineSimulator(const LineConfig& config)
    : aToB(config, STREAM_A_TO_B), bToA(config, STREAM_B_TO_A) {}

}  // namespace t7::line
