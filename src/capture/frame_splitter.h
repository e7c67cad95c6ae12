// frame_splitter.h: cuts one direction's byte stream into capture records as the link's receiver
// sees it: a frame from its start byte to its end byte, and each run of other bytes (modem text,
// stray bytes) as a record of its own. The records, joined, are the stream again, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace t7::capture {

class FrameSplitter {
 public:
  using Emit = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

  // Push: one chunk as it arrived. Records complete within it go to emit. Text still open at the
  // end of the chunk is emitted too (the receiver's text line ends with its chunk); a frame not
  // yet complete is held for the next chunk.
  void Push(const std::uint8_t* bytes, std::size_t count, const Emit& emit);
  // Finish: emits whatever is held (a frame cut short by the end of the stream).
  void Finish(const Emit& emit);
  // Holding: part of a record waits for the next chunk.
  bool Holding() const { return !held_.empty(); }

 private:
  enum class State { kText, kHeader, kBody, kEnd, kReturn };
  void Take(std::uint8_t byte, const Emit& emit);
  void Release(const Emit& emit);
  void Header(const Emit& emit);

  State state_ = State::kText;
  std::vector<std::uint8_t> held_;
  std::size_t need_ = 0;  // bytes the frame holds before its end byte
};

}  // namespace t7::capture
