/*
 * Builds load blocks and judges their echoes. The bytes after the sequence number and send time
 * follow from the sequence number and position alone, so Check can recompute them without a copy
 * of the block. It tests length and pattern before it uses the sequence number, then compares that
 * number with the blocks sent and with next_, which moves forward as echoes arrive.
 */
#include "load/echo_checker.h"

#include "load/load_constants.h"

namespace t7::load {
namespace {

constexpr unsigned BYTE_BITS = 8;
constexpr std::uint32_t PATTERN_STEP = 31;  // consecutive blocks differ in every pattern byte

// The sum wraps modulo 256: block 10 at position 20 gives 330, stored as 74.
std::uint8_t PatternByte(std::uint32_t seq, std::size_t i) {
  return static_cast<std::uint8_t>(seq * PATTERN_STEP + i);
}

template <typename T>
void PutLittle(T value, std::uint8_t* out, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (i * BYTE_BITS));
}

template <typename T>
T GetLittle(const std::uint8_t* in, std::size_t bytes) {
  T value = 0;
  // Each byte is widened to T before the shift, because a shift by 32 or more would not fit an
  // int.
  for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<T>(T{in[i]} << (i * BYTE_BITS));
  return value;
}

}  // namespace

void FillBlock(std::uint32_t seq, std::uint64_t sentNs, std::uint8_t* data, std::size_t length) {
  PutLittle(seq, data, PAYLOAD_SEQ_BYTES);
  PutLittle(sentNs, data + PAYLOAD_SEQ_BYTES, PAYLOAD_TIME_BYTES);
  for (std::size_t i = PAYLOAD_MIN; i < length; ++i) data[i] = PatternByte(seq, i);
}

const char* EchoName(Echo echo) {
  switch (echo) {
    case Echo::kInOrder:
      return "in order";
    case Echo::kDuplicate:
      return "duplicate";
    case Echo::kOutOfOrder:
      return "out of order";
    case Echo::kNeverSent:
      return "never sent";
    case Echo::kCorrupt:
      return "corrupt";
  }
  return "unknown";
}

EchoChecker::Result EchoChecker::Check(const std::uint8_t* data, std::size_t length,
                                       std::size_t expected, std::uint32_t sent) {
  if (length != expected || length < PAYLOAD_MIN) return {Echo::kCorrupt, 0};
  const auto seq = GetLittle<std::uint32_t>(data, PAYLOAD_SEQ_BYTES);
  for (std::size_t i = PAYLOAD_MIN; i < length; ++i) {
    if (data[i] != PatternByte(seq, i)) return {Echo::kCorrupt, 0};
  }
  if (seq >= sent) return {Echo::kNeverSent, 0};
  const auto sentNs = GetLittle<std::uint64_t>(data + PAYLOAD_SEQ_BYTES, PAYLOAD_TIME_BYTES);
  // Skipped blocks are not remembered. With next_ at 3, an echo of 5 is out of order and sets
  // next_ to 6, so a later 4 counts as a duplicate and leaves received_ alone.
  if (seq < next_) return {Echo::kDuplicate, sentNs};
  const Echo echo = seq == next_ ? Echo::kInOrder : Echo::kOutOfOrder;
  next_ = seq + 1;
  ++received_;
  return {echo, sentNs};
}

}  // namespace t7::load
