// service_frame.h: frames as the service writes them (direction bit clear) and the scanner that
// finds the module's frames in the received bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "service/fallible_storage.h"
#include "service/service_constants.h"

namespace t7::service {

// AppendServiceFrame: appends one frame of the service's direction (type byte without
// DIRECTION_BIT) to out, built by the link's BuildFrame. False when out could not grow.
bool AppendServiceFrame(Bytes& out, std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                        std::span<const std::uint8_t> payload);
// BuildServiceFrame: the FRAME_OVERHEAD + payload bytes of that frame, written at room.
void BuildServiceFrame(std::uint8_t* room, std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                       std::span<const std::uint8_t> payload);
// The same into a vector (the tools' and the tests' frames).
inline void AppendServiceFrame(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint8_t seq,
                               std::uint8_t ack, std::span<const std::uint8_t> payload) {
  const std::size_t at = out.size();
  out.resize(at + FRAME_OVERHEAD + payload.size());
  BuildServiceFrame(out.data() + at, type, seq, ack, payload);
}

// SeqOf: the sequence number of the DATA frame with absolute number n (0 is the first after a
// reset and carries SEQ_FIRST; ABS_NONE gives SEQ_INITIAL).
std::uint8_t SeqOf(std::int64_t n);

// What the scanner found.
enum class ScanKind {
  kFrame,        // a valid frame of the module's direction
  kReflection,   // a valid frame of the service's own direction: our bytes came back
  kReturnFrame,  // the ten bytes of RETURN_FRAME
  kBadCrc,       // a completed frame whose CRC does not match (or too short for a header)
  kTooLong,      // a length field above MAX_LENGTH_FIELD
  kTimeout,      // a partial frame abandoned by Abandon()
  kUnchecked,    // a complete frame passed over: checking it would overspend the credit
};

struct ScanResult {
  ScanKind kind;
  std::span<const std::uint8_t> frame;  // Frame, Reflection: the bytes from 'Z' to the payload
};

// FrameScanner: a resumable receiver. Bytes outside frames are counted and dropped; after a
// rejected frame the search resumes at the byte after its start byte, also when the rejected
// frame began in an earlier chunk (the scanner keeps the bytes it has not judged yet). The CRC
// checks it makes are paid for by the bytes it passes (CHECK_CREDIT_PER_BYTE), so no input
// costs more than a few checked bytes per byte received.
class FrameScanner {
 public:
  // Push: false, the bytes not taken, when the buffer could not grow.
  bool Push(const std::uint8_t* bytes, std::size_t count);
  // Next: the next finding, or false when more bytes are needed. A frame's span stays valid
  // until the next call of Push, Next or Abandon.
  bool Next(ScanResult& result);
  // InFrame: after Next gave false, a start byte has been seen and its frame is not complete.
  bool InFrame() const { return start_ < buffer_.size() && buffer_[start_] == FRAME_START; }
  // Abandon: gives up the partial frame (as if its start byte were text) and reports Timeout.
  bool Abandon(ScanResult& result);
  std::uint64_t textBytes() const { return textBytes_; }
  std::uint64_t checkedBytes() const { return checkedBytes_; }  // bytes a CRC was computed over
  // Release: while no bytes wait to be judged, the room kept for the next chunk goes.
  void Release();
  std::size_t room() const { return buffer_.capacity(); }

 private:
  void Compact();
  // Pass: start_ moves on by count judged bytes, which earn their credit.
  void Pass(std::size_t count);
  Bytes buffer_;
  std::size_t start_ = 0;  // first byte not yet judged; a start byte when InFrame()
  std::uint64_t textBytes_ = 0;
  std::uint64_t checkedBytes_ = 0;
  std::size_t credit_ = CHECK_CREDIT_BANK;  // bytes that may be checked now
};

}  // namespace t7::service
