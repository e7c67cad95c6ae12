// service_frame.cpp: the service's frame builder and frame scanner.
#include "service/service_frame.h"

#include <algorithm>

#include "link/frame.h"

namespace t7::service {

void BuildServiceFrame(std::uint8_t* room, std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                       std::span<const std::uint8_t> payload) {
  // The length is narrowed to 16 bits, so the payload must fit them; room must already hold the
  // payload plus FRAME_OVERHEAD bytes.
  const auto n = static_cast<std::uint16_t>(payload.size());
  BuildFrame(room, type, seq, ack, payload.data(), n, FrameDirection::kFromService);
}

bool AppendServiceFrame(Bytes& out, std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                        std::span<const std::uint8_t> payload) {
  std::uint8_t* room = out.Grow(FRAME_OVERHEAD + payload.size());
  if (room == nullptr) return false;
  BuildServiceFrame(room, type, seq, ack, payload);
  return true;
}

// C++ % keeps the sign of a negative n, so the cycle is added and reduced once more: n = 0 gives
// SEQ_FIRST, and n = -1 gives SEQ_FIRST + SEQ_CYCLE - 1.
std::uint8_t SeqOf(std::int64_t n) {
  // n + 1 counts from ABS_NONE, whose number is SEQ_INITIAL, the last of the cycle.
  const std::int64_t offset = ((n % SEQ_CYCLE) + SEQ_CYCLE) % SEQ_CYCLE;
  return static_cast<std::uint8_t>(SEQ_FIRST + offset);
}

bool FrameScanner::Push(const std::uint8_t* bytes, std::size_t count) {
  // Moves the unread bytes to the front, so a frame span handed out by Next must not be used after
  // a Push.
  Compact();
  return buffer_.Append(bytes, count);
}

void FrameScanner::Compact() {
  if (start_ == 0) return;
  buffer_.EraseFront(start_);
  start_ = 0;
}

// One result per call; false means that the bytes held decide nothing more until another Push, or
// Abandon, so callers loop until then.
bool FrameScanner::Next(ScanResult& result) {
  const std::size_t size = buffer_.size();
  std::size_t at = start_;
  while (at < size && buffer_[at] != FRAME_START) ++at;
  textBytes_ += at - start_;
  Pass(at - start_);
  if (start_ == size) {
    buffer_.Clear();
    start_ = 0;
    return false;
  }
  const std::uint8_t* frame = buffer_.data() + start_;
  const std::size_t available = size - start_;

  // RETURN_FRAME is known by its bytes alone: its CRC and length fields are fixed values (its
  // length field is far above the limit), so it must be matched before the header is judged.
  const std::size_t compared = std::min<std::size_t>(available, RETURN_FRAME_LENGTH);
  if (StartsReturnFrame(frame, static_cast<std::uint32_t>(compared))) {
    // A partial match waits here, before the length field can be judged too long.
    if (compared < RETURN_FRAME_LENGTH) return false;
    Pass(RETURN_FRAME_LENGTH);
    result = {ScanKind::kReturnFrame, {}};
    return true;
  }

  if (available < HEADER_BYTES) return false;
  const std::uint16_t length = ReadBigEndian16(frame + OFFSET_LENGTH);
  if (length > MAX_LENGTH_FIELD) {
    Pass(1);  // hunt again from the byte after the start byte
    result = {ScanKind::kTooLong, {}};
    return true;
  }
  const std::size_t total = HEADER_BYTES + static_cast<std::size_t>(length);
  if (available < total) return false;
  const std::size_t cost = std::size_t{length} + CRC_EXTRA;
  // A length below the minimum skips this test and ends as kBadCrc, at no cost in credit.
  if (length >= MIN_LENGTH_FIELD && cost > credit_) {
    Pass(1);
    result = {ScanKind::kUnchecked, {}};
    return true;
  }
  bool crcOk = false;
  if (length >= MIN_LENGTH_FIELD) {
    // Charged whether or not the CRC matches; the test above keeps the subtraction from wrapping.
    credit_ -= cost;
    checkedBytes_ += cost;
    crcOk = FrameCrc(frame + OFFSET_LENGTH, static_cast<std::int32_t>(cost)) ==
            ReadBigEndian16(frame + OFFSET_CRC);
  }
  if (!crcOk) {
    // Only the start byte is passed, since a false start may cover a real frame further on.
    Pass(1);
    result = {ScanKind::kBadCrc, {}};
    return true;
  }
  // Pass moves only start_, so frame still points at these bytes.
  Pass(total);
  const bool moduleDirection = IsFromModule(frame[OFFSET_TYPE]);
  result = {moduleDirection ? ScanKind::kFrame : ScanKind::kReflection, {frame, total}};
  return true;
}

void FrameScanner::Release() {
  // Unread bytes, such as a partial frame, keep the buffer.
  if (start_ < buffer_.size()) return;
  buffer_.Release();
  start_ = 0;
}

void FrameScanner::Pass(std::size_t count) {
  start_ += count;
  credit_ = std::min(CHECK_CREDIT_BANK, credit_ + count * CHECK_CREDIT_PER_BYTE);
}

bool FrameScanner::Abandon(ScanResult& result) {
  // Without passing the start byte, Next would stop at the same partial frame again.
  if (!InFrame()) return false;
  Pass(1);
  result = {ScanKind::kTimeout, {}};
  return true;
}

}  // namespace t7::service
