// backend_record.h: the records that `t7 serve --backend` exchanges with a backend: each block of
// the link and each link event, length-prefixed, on a byte stream (a TCP connection or a
// process's standard input and output). Sans-I/O: the encoder appends to a buffer, the decoder
// takes bytes as they come and hands out whole records.
//
// A record is
//   length (2 bytes, big-endian): the bytes that follow, kind included (1 to MAX_RECORD_LENGTH)
//   kind   (1 byte): RecordKind
//   body   (length - 1 bytes):
//     Block:    token (2 bytes, big-endian), then the block's data
//     Up:       the client's record from its INIT (may be empty)
//     Client:   the client's name, as text ("tcp:203.0.113.7:40312"); sent right before each
//               Up, and only to a backend that asked for it (`--client-record`)
//     Released: nothing          Restored: nothing
//     Ended:    the reason, as text (UTF-8, no terminator)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "service/service_constants.h"

namespace t7::service {

enum class RecordKind : std::uint8_t {
  kBlock = 0,     // a block, either way
  kUp = 1,        // the link is up (the client's INIT)
  kReleased = 2,  // the client released the line for a game
  kRestored = 3,  // the link is back after the game
  kEnded = 4,     // the link ended (to the backend), or the backend ends it (from the backend)
  kClient = 5,    // the client's name, before kUp (to the backend only)
};

// The last kind of all, either way (a backend that echoes sends t7 serve's own kinds back).
inline constexpr RecordKind LAST_KIND = RecordKind::kClient;

inline constexpr std::size_t RECORD_LENGTH_BYTES = 2;
inline constexpr std::size_t RECORD_KIND_BYTES = 1;
inline constexpr std::size_t RECORD_HEADER_BYTES = RECORD_LENGTH_BYTES + RECORD_KIND_BYTES;
inline constexpr std::size_t RECORD_TOKEN_BYTES = 2;
// The longest body: a block as long as the module's receiver takes (token included).
inline constexpr std::size_t MAX_RECORD_BODY = MAX_SERVICE_PAYLOAD;
inline constexpr std::size_t MAX_RECORD_LENGTH = RECORD_KIND_BYTES + MAX_RECORD_BODY;

struct Record {
  RecordKind kind = RecordKind::kBlock;
  std::vector<std::uint8_t> body;  // as on the wire (a block's token first, big-endian)
};

// AppendRecord: appends one record; a body longer than MAX_RECORD_BODY is cut to it (only an
// Ended reason can be that long: blocks never are).
void AppendRecord(std::vector<std::uint8_t>& out, RecordKind kind,
                  std::span<const std::uint8_t> body);

// TextBytes: a text as a record body (an Ended reason, a client's name).
inline std::span<const std::uint8_t> TextBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// BlockRecordBody and BlockPayload turn a link DATA payload (token first, low byte first, as the
// link carries it) into a Block record's body (token big-endian) and back. BlockPayload is false
// for a body too short to hold a token.
std::vector<std::uint8_t> BlockRecordBody(std::span<const std::uint8_t> payload);
bool BlockPayload(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& payload);

enum class DecodeStatus {
  kRecord,    // a whole record was taken
  kNeedMore,  // no whole record yet
  kRefused,   // the stream is broken (see error()); every later call gives kRefused again
};

// RecordDecoder: resumable; bytes may arrive split anywhere. A length outside 1 to
// MAX_RECORD_LENGTH or a kind beyond lastKind is refused as soon as its header has arrived, so a
// hostile length never makes it wait for (or buffer) the bytes it announces. By default it takes
// what a backend may send.
class RecordDecoder {
 public:
  explicit RecordDecoder(RecordKind lastKind = LAST_KIND) : lastKind_(lastKind) {}
  void Push(const std::uint8_t* bytes, std::size_t count);
  DecodeStatus Next(Record& record);
  // Bytes pushed and not yet taken as records.
  std::size_t Buffered() const { return buffer_.size() - start_; }
  const std::string& error() const { return error_; }

 private:
  DecodeStatus Refuse(std::string why);
  RecordKind lastKind_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte of the next record
  std::string error_;
};

}  // namespace t7::service
