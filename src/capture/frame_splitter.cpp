// frame_splitter.cpp: the receiver's framing rules, without its answers.
#include "capture/frame_splitter.h"

#include <algorithm>

#include "link/frame.h"

namespace t7::capture {

void FrameSplitter::Release(const Emit& emit) {
  if (!held_.empty()) emit(held_.data(), held_.size());
  held_.clear();
  state_ = State::kText;
}

void FrameSplitter::Header(const Emit& emit) {
  // RETURN_FRAME is known by its bytes: its length field is a fixed value, not a length.
  if (StartsReturnFrame(held_.data(), HEADER_BYTES)) {
    state_ = State::kReturn;
    return;
  }
  const std::uint16_t length = ReadBigEndian16(held_.data() + OFFSET_LENGTH);
  if (length > MAX_LENGTH_FIELD) {
    // The receiver gives up on such a frame at its fifth byte.
    Release(emit);
    return;
  }
  // A length field of 0 still takes one byte, as the receiver counts.
  need_ = HEADER_BYTES + std::max<std::size_t>(length, 1);
  state_ = State::kBody;
}

void FrameSplitter::Take(std::uint8_t byte, const Emit& emit) {
  switch (state_) {
    case State::kText:
      if (byte == FRAME_START) {
        Release(emit);
        held_.push_back(byte);
        state_ = State::kHeader;
        return;
      }
      held_.push_back(byte);
      if (byte == FRAME_END || held_.size() == MODEM_LINE_MAX) Release(emit);
      return;
    case State::kHeader:
      held_.push_back(byte);
      if (held_.size() == HEADER_BYTES) Header(emit);
      return;
    case State::kBody:
      held_.push_back(byte);
      if (held_.size() == need_) state_ = State::kEnd;
      return;
    case State::kEnd:
      if (byte == FRAME_END) {
        held_.push_back(byte);
        Release(emit);
        return;
      }
      // No end byte: the frame ends where its length said, and the byte starts what follows.
      Release(emit);
      Take(byte, emit);
      return;
    case State::kReturn: {
      held_.push_back(byte);
      if (held_.back() != RETURN_FRAME[held_.size() - 1]) {
        // Not RETURN_FRAME after all: a header with a length above the limit, then the rest.
        std::vector<std::uint8_t> rest(held_.begin() + HEADER_BYTES, held_.end());
        held_.resize(HEADER_BYTES);
        Release(emit);
        for (const std::uint8_t b : rest) Take(b, emit);
        return;
      }
      if (held_.size() == RETURN_FRAME_LENGTH) Release(emit);
      return;
    }
  }
}

void FrameSplitter::Push(const std::uint8_t* bytes, std::size_t count, const Emit& emit) {
  for (std::size_t i = 0; i < count; ++i) Take(bytes[i], emit);
  if (state_ == State::kText) Release(emit);
}

void FrameSplitter::Finish(const Emit& emit) {
  Release(emit);
}

}  // namespace t7::capture
