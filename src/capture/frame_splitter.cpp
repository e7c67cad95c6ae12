// frame_splitter.cpp: the receivers' framing rules, without their answers.
#include "capture/frame_splitter.h"

#include <algorithm>
#include <cstring>

#include "host/host_services.h"
#include "link/frame.h"
#include "service/service_constants.h"

namespace t7::capture {

const ReceiverRules MODULE_RECEIVER{Rewind::kWithinChunk, false, true, false,
                                    FRAME_TIMEOUT_MS,     false, true};
const ReceiverRules SERVICE_RECEIVER{
    Rewind::kAlways, true, false, false, service::DEFAULT_FRAME_TIMEOUT_MS, true, false};

void FrameSplitter::Record(std::size_t from, std::size_t to, const Emit& emit) {
  if (to > from) emit(buffer_.data() + from, to - from);
  recorded_ = std::max<std::uint64_t>(recorded_, base_ + to);
}

void FrameSplitter::Drop(std::size_t count) {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
  base_ += count;
}

std::size_t FrameSplitter::Text(std::size_t pos, const Emit& emit) {
  // A run of text ends before a start byte, with an end byte, or at the receiver's line limit.
  std::size_t end = pos;
  while (end < buffer_.size() && buffer_[end] != FRAME_START) {
    ++end;
    if (buffer_[end - 1] == FRAME_END || end - pos == MODEM_LINE_MAX) break;
  }
  // Bytes read again after a rejected frame are in its record already.
  const std::size_t fresh =
      recorded_ > base_ + pos ? static_cast<std::size_t>(recorded_ - base_) : pos;
  Record(std::min(fresh, end), end, emit);
  return end;
}

std::size_t FrameSplitter::Rejected(std::size_t pos, std::size_t end, const Emit& emit) {
  // A frame found inside one already recorded is recorded again in full while the bytes
  // recorded twice stay within the bytes received; past that (a stream built to make every
  // few bytes a long frame) by its header alone.
  const std::uint64_t start = base_ + pos;
  const std::uint64_t again =
      recorded_ > start ? std::min<std::uint64_t>(recorded_, base_ + end) - start : 0;
  if (again != 0 && repeated_ + again > received_) {
    Record(pos, pos + HEADER_BYTES, emit);
  } else {
    repeated_ += again;
    Record(pos, end, emit);
  }
  switch (rules_.rewind) {
    case Rewind::kNever:
      return end;
    case Rewind::kWithinChunk:
      return base_ + pos >= chunkStart_ ? pos + 1 : end;
    case Rewind::kAlways:
      break;
  }
  return pos + 1;
}

std::optional<std::size_t> FrameSplitter::Frame(std::size_t pos, const Emit& emit) {
  const std::uint8_t* frame = buffer_.data() + pos;
  const std::size_t available = buffer_.size() - pos;
  if (rules_.knowsReturnFrame) {
    // RETURN_FRAME is known by its bytes: its length field is a fixed value, not a length.
    const std::size_t compared = std::min<std::size_t>(available, RETURN_FRAME_LENGTH);
    if (std::memcmp(frame, RETURN_FRAME, compared) == 0) {
      if (compared < RETURN_FRAME_LENGTH) return std::nullopt;
      Record(pos, pos + RETURN_FRAME_LENGTH, emit);
      return pos + RETURN_FRAME_LENGTH;
    }
  }
  if (available < HEADER_BYTES) return std::nullopt;
  const std::uint16_t length = ReadBigEndian16(frame + OFFSET_LENGTH);
  // The receiver gives up on a frame with a longer length field at its fifth byte.
  if (length > MAX_LENGTH_FIELD) return Rejected(pos, pos + HEADER_BYTES, emit);
  const std::size_t body = length == 0 && rules_.zeroLengthTakesByte ? 1 : length;
  const std::size_t end = pos + HEADER_BYTES + body;
  if (buffer_.size() < end) return std::nullopt;
  const bool good =
      length >= MIN_LENGTH_FIELD &&
      FrameCrc(frame + OFFSET_LENGTH, static_cast<std::int32_t>(length) + CRC_EXTRA) ==
          ReadBigEndian16(frame + OFFSET_CRC);
  if (!good && rules_.rewind != Rewind::kNever) return Rejected(pos, end, emit);
  // The end byte joins its frame's record when it follows at once.
  if (end == buffer_.size() && rules_.waitsForEndByte) return std::nullopt;
  const std::size_t last = end < buffer_.size() && buffer_[end] == FRAME_END ? end + 1 : end;
  Record(pos, last, emit);
  return last;
}

void FrameSplitter::Scan(const Emit& emit) {
  std::size_t pos = 0;
  while (pos < buffer_.size()) {
    if (buffer_[pos] != FRAME_START) {
      pos = Text(pos, emit);
      continue;
    }
    const auto next = Frame(pos, emit);
    if (!next) break;
    pos = *next;
  }
  Drop(pos);
}

void FrameSplitter::Push(const std::uint8_t* bytes, std::size_t count, const Emit& emit,
                         std::uint64_t nowMs) {
  Expire(nowMs, emit);
  const bool heldBefore = Holding();
  chunkStart_ = base_ + buffer_.size();
  received_ += count;
  buffer_.insert(buffer_.end(), bytes, bytes + count);
  Scan(emit);
  if (!Holding()) {
    heldSince_.reset();
  } else if (rules_.timesEachFrame ? base_ >= chunkStart_ : !heldBefore || !heldSince_) {
    heldSince_ = nowMs;
  }
}

std::optional<std::uint64_t> FrameSplitter::Deadline() const {
  if (rules_.frameTimeoutMs == 0 || !Holding() || !heldSince_) return std::nullopt;
  return *heldSince_ + rules_.frameTimeoutMs;
}

void FrameSplitter::Expire(std::uint64_t nowMs, const Emit& emit) {
  const auto deadline = Deadline();
  if (!deadline || nowMs < *deadline) return;
  Record(0, buffer_.size(), emit);
  heldSince_.reset();
  if (!rules_.rereadsAfterTimeout) {
    Drop(buffer_.size());
    return;
  }
  // As if the start byte were text: the bytes after it are read again, in no chunk of their own.
  Drop(1);
  chunkStart_ = base_ + buffer_.size();
  Scan(emit);
  if (Holding()) heldSince_ = nowMs;
}

void FrameSplitter::Finish(const Emit& emit) {
  Record(0, buffer_.size(), emit);
  Drop(buffer_.size());
  heldSince_.reset();
}

}  // namespace t7::capture
