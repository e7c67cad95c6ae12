// path_model.h: what the service knows of the path to the module: the round trip, measured from
// its own frames and their acknowledgements, and the bytes the path carries in one round trip.
//
// The module acknowledges late and in batches (every eighth frame, on its own DATA with the ack
// byte of the moment it took the block), so the service cannot pace itself by the arrival of acks
// alone: it keeps the bytes in flight near the bandwidth-delay product, as a congestion window
// does, and a NAK that comes back sooner than a round trip after a resend is older than it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "service/service_constants.h"

namespace t7::service {

// RoundTrip: smoothed round trip and its variation from samples (the usual estimator: gains of
// 1/8 and 1/4), the least sample seen, and the time after which an answer is overdue.
class RoundTrip {
 public:
  void Sample(Millis rtt);
  bool Measured() const { return samples_ != 0; }
  Millis Smoothed() const { return smoothed_; }
  Millis Least() const { return least_; }
  std::uint64_t samples() const { return samples_; }

 private:
  Millis smoothed_ = 0;
  Millis variation_ = 0;
  Millis least_ = 0;
  std::uint64_t samples_ = 0;
};

// PathWindow: the delivery rate (bytes acknowledged per ms, the best of the recent samples, or
// the line's rate named by the INIT) and from it and the round trip the bytes the service lets
// be in flight (the engine lets ACK_EVERY frames go whatever the window).
class PathWindow {
 public:
  // StartRate: the line's rate from the INIT's speed code, bytes a second (0: none named).
  void StartRate(double bytesPerSecond);
  // Delivered: bytes newly acknowledged; with a frame's send record, a rate sample.
  void Delivered(std::size_t bytes);
  void RateSample(double bytesPerMs, Millis now);
  std::uint64_t delivered() const { return delivered_; }
  // Window: bytes allowed in flight; none until both a rate and a round trip are known.
  std::optional<std::size_t> Window(const RoundTrip& rtt) const;
  double rate() const;  // bytes per ms, 0 when unknown

 private:
  std::uint64_t delivered_ = 0;
  // Best samples of the current and the previous period (a windowed maximum).
  double best_ = 0;
  double previousBest_ = 0;
  Millis periodStart_ = 0;
  bool periodStarted_ = false;
};

// SpeedCodeRate: the line rate in bytes a second that an INIT's speed code names (codes of the
// speed table; 0 for any other code).
double SpeedCodeRate(std::uint8_t code);

}  // namespace t7::service
