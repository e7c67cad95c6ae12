// line_options.h: the simulated line's options as `t7 line` and `t7 demo` both take them.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

#include "cli/commands.h"
#include "line/line_sim.h"

namespace t7::cli {

// One minute each way.
inline constexpr double MAX_LINE_LATENCY_MS = 60000;
inline constexpr std::uint32_t MAX_LINE_DROP_BYTES = 65536;

// LineOptionValues: each command sets its own defaults before AddLineOptions shows them.
struct LineOptionValues {
  std::uint32_t bitsPerSecond = line::DEFAULT_LINE_BPS;
  double latencyMs = 0;
  double bitErrorRate = 0;
  double dropRate = 0;
  std::uint32_t dropBytes = line::DEFAULT_DROP_BYTES;
  std::uint64_t seed = line::DEFAULT_LINE_SEED;
};

// CLI11 keeps references to the fields, so values must outlive the parse. capture_default_str
// reads each field at the time of the call; a default changed later would not show in the help.
inline void AddLineOptions(CLI::App& cmd, LineOptionValues& values) {
  cmd.add_option("--bps", values.bitsPerSecond, "Line bit rate, 8 bits a byte (0: no limit)")
      ->check(WholeNumber(0, UINT32_MAX))
      ->capture_default_str();
  cmd.add_option("--latency", values.latencyMs, "One-way latency in ms")
      ->check(FiniteRange(0.0, MAX_LINE_LATENCY_MS))
      ->capture_default_str();
  cmd.add_option("--ber", values.bitErrorRate, "Bit error rate")
      ->check(FiniteRange(0.0, 1.0))
      ->capture_default_str();
  // For example, 0.25 loses about 0.25/1.25, a fifth of the bytes: the chance is taken per
  // stretch, and a burst comes on top of the bytes that get through.
  cmd.add_option("--drop", values.dropRate,
                 "Chance, at each stretch of --drop-bytes bytes, that a burst of that many bytes "
                 "is lost: about DROP/(1+DROP) of the bytes (1: half of them)")
      ->check(FiniteRange(0.0, 1.0))
      ->capture_default_str();
  cmd.add_option("--drop-bytes", values.dropBytes, "Bytes lost in one burst (a frame)")
      ->check(WholeNumber(1, MAX_LINE_DROP_BYTES))
      ->capture_default_str();
  cmd.add_option("--seed", values.seed, "Seed of the damage: the same seed, the same damage")
      ->check(WholeNumber(0, UINT64_MAX))
      ->capture_default_str();
}

// Call this after parsing, since it copies the values as they stand.
inline line::LineConfig ToLineConfig(const LineOptionValues& values) {
  line::LineConfig config;
  config.bitsPerSecond = values.bitsPerSecond;
  // Multiplied as a double before the cast, so fractions of a millisecond survive: 0.5 becomes
  // 500,000 ns. The cast drops what is below one nanosecond.
  config.latency =
      static_cast<line::Nanos>(values.latencyMs * static_cast<double>(line::NANOS_PER_MS));
  config.bitErrorRate = values.bitErrorRate;
  config.dropRate = values.dropRate;
  config.dropBytes = values.dropBytes;
  config.seed = values.seed;
  return config;
}

}  // namespace t7::cli
