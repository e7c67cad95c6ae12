// frame_splitter.h: cuts one direction's byte stream into capture records as a receiver judges
// it: each frame it takes or rejects (good, bad CRC, length above the limit, abandoned at its
// frame timeout) as a record of its own, and each run of other bytes (modem text, stray bytes)
// as a record. The rules are those of the receiver that reads the stream: the module's, the
// service's, or the plain split of a stream that no receiver read, whose records joined are the
// stream again, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace t7::capture {

// Rewind: where reading goes on after a rejected frame.
enum class Rewind {
  kNever,        // after the rejected frame
  kWithinChunk,  // at the byte after its start byte if that came in the same chunk, else after it
  kAlways,       // at the byte after its start byte
};

struct ReceiverRules {
  Rewind rewind;
  bool knowsReturnFrame;         // RETURN_FRAME is known by its ten bytes
  bool zeroLengthTakesByte;      // a length field of 0 still takes one byte
  bool waitsForEndByte;          // a frame's record waits for the next byte, to add its end byte
  std::uint64_t frameTimeoutMs;  // a frame not complete this long after its start is abandoned
  bool rereadsAfterTimeout;      // the bytes after an abandoned start byte are read again
  // The timeout runs from each frame's start byte; otherwise from the chunk that left a frame
  // held after none was (the service's clock goes on while one frame follows another).
  bool timesEachFrame;
};

// The plain split: every byte in one record, whatever the chunks; no timeout.
inline constexpr ReceiverRules PLAIN_SPLIT{Rewind::kNever, true, true, true, 0, false, false};
// The module's receiver (link/receiver.cpp) and the service's (service/service_frame.cpp).
extern const ReceiverRules MODULE_RECEIVER;
extern const ReceiverRules SERVICE_RECEIVER;

class FrameSplitter {
 public:
  using Emit = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

  explicit FrameSplitter(const ReceiverRules& rules = PLAIN_SPLIT) : rules_(rules) {}

  // Push: one chunk as it arrived at nowMs. Records judged within it go to emit. Text still open
  // at the end of the chunk is emitted too (the receiver's text line ends with its chunk); a
  // frame not yet complete is held for the next chunk. A held frame whose time is up is
  // abandoned first, as the receiver's timer would have done.
  void Push(const std::uint8_t* bytes, std::size_t count, const Emit& emit,
            std::uint64_t nowMs = 0);
  // Expire: at nowMs, the held frame is abandoned if its frame timeout has passed.
  void Expire(std::uint64_t nowMs, const Emit& emit);
  // Deadline: when the held frame's timeout ends, if a frame is held and the rules time it.
  std::optional<std::uint64_t> Deadline() const;
  // Finish: emits whatever is held (a frame cut short by the end of the stream).
  void Finish(const Emit& emit);
  // Holding: part of a record waits for the next chunk.
  bool Holding() const { return !buffer_.empty(); }

 private:
  // Scan: judges the bytes from the start of the buffer; what is left is a frame not complete.
  void Scan(const Emit& emit);
  // Frame: judges the frame starting at pos; the position reading goes on at, or none when the
  // frame needs more bytes.
  std::optional<std::size_t> Frame(std::size_t pos, const Emit& emit);
  std::size_t Text(std::size_t pos, const Emit& emit);
  std::size_t Rejected(std::size_t pos, std::size_t end, const Emit& emit);
  void Record(std::size_t from, std::size_t to, const Emit& emit);
  void Drop(std::size_t count);

  ReceiverRules rules_;
  std::vector<std::uint8_t> buffer_;  // bytes not yet judged; a held frame from its start byte
  std::uint64_t base_ = 0;            // stream offset of buffer_[0]
  std::uint64_t chunkStart_ = 0;      // stream offset of the latest chunk's first byte
  std::uint64_t recorded_ = 0;        // stream offset up to which bytes are in a record
  std::uint64_t received_ = 0;        // bytes pushed
  std::uint64_t repeated_ = 0;        // bytes recorded a second time, in rejected frames
  std::optional<std::uint64_t> heldSince_;  // when the held frame's time began
};

}  // namespace t7::capture
