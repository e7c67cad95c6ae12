// path_model.cpp: the round trip estimate and the bytes in flight (see path_model.h).
#include "service/path_model.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace t7::service {
namespace {

// Longest frame the service sends in the ordinary run of things: a full block.
constexpr std::size_t FULL_FRAME_BYTES = MAX_DATA_PAYLOAD + FRAME_OVERHEAD;

}  // namespace

void RoundTrip::Sample(Millis rtt) {
  rtt = std::max<Millis>(rtt, 0);
  if (samples_++ == 0) {
    smoothed_ = rtt;
    variation_ = rtt / 2;
    least_ = rtt;
    return;
  }
  const Millis error = std::abs(smoothed_ - rtt);
  variation_ += (error - variation_) / (Millis{1} << RTT_VARIATION_SHIFT);
  smoothed_ += (rtt - smoothed_) / (Millis{1} << RTT_GAIN_SHIFT);
  least_ = std::min(least_, rtt);
}

void PathWindow::StartRate(double bytesPerSecond) {
  best_ = std::max(best_, bytesPerSecond / MS_PER_SECOND_F);
}

void PathWindow::Delivered(std::size_t bytes) {
  delivered_ += bytes;
}

void PathWindow::RateSample(double bytesPerMs, Millis now) {
  if (!periodStarted_) {
    periodStarted_ = true;
    periodStart_ = now;
  } else if (now - periodStart_ >= RATE_PERIOD_MS) {
    // A new period: the older one's best is forgotten, so that the figure follows a path that
    // has become slower.
    previousBest_ = best_;
    best_ = 0;
    periodStart_ = now;
  }
  best_ = std::max(best_, bytesPerMs);
}

double PathWindow::rate() const {
  return std::max(best_, previousBest_);
}

std::optional<std::size_t> PathWindow::Window(const RoundTrip& rtt) const {
  const double bytesPerMs = rate();
  if (bytesPerMs <= 0 || !rtt.Measured()) return std::nullopt;
  const double product = bytesPerMs * static_cast<double>(std::max<Millis>(rtt.Least(), 1));
  return std::max(PATH_WINDOW_MIN_FRAMES * FULL_FRAME_BYTES,
                  static_cast<std::size_t>(PATH_WINDOW_GAIN * product));
}

double SpeedCodeRate(std::uint8_t code) {
  if (code < SPEED_CODE_TABLE_BASE) return 0;
  const std::size_t index = code - SPEED_CODE_TABLE_BASE;
  if (index >= std::size(SPEED_TABLE)) return 0;
  return static_cast<double>(SPEED_TABLE[index]) / BYTE_BITS;
}

}  // namespace t7::service
