// backend_record.cpp: the backend's records, encoded and decoded.
#include "server/backend_record.h"

#include <algorithm>

#include "text/plural.h"

namespace t7::service {
namespace {

// Keeps the low 16 bits, high byte first: 0x0102 goes out as 01 02. Upper bits are dropped
// unchecked.
void AppendBigEndian16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> BYTE_BITS) & BYTE_MASK));
  out.push_back(static_cast<std::uint8_t>(value & BYTE_MASK));
}

// Reads two bytes with no bounds check; Next calls it only once a whole header is buffered.
std::size_t ReadBigEndian16(const std::uint8_t* at) {
  return (static_cast<std::size_t>(at[0]) << BYTE_BITS) | at[1];
}

}  // namespace

void AppendRecord(std::vector<std::uint8_t>& out, RecordKind kind,
                  std::span<const std::uint8_t> body) {
  const std::size_t kept = std::min(body.size(), MAX_RECORD_BODY);
  // Counted from the cut size, so the prefix matches what follows. A 5-byte body gives length 6
  // and takes 8 bytes in all.
  AppendBigEndian16(out, RECORD_KIND_BYTES + kept);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(kept));
}

// The link's token is low byte first; the record's, like its length, high byte first.
std::vector<std::uint8_t> BlockRecordBody(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> body(payload.begin(), payload.end());
  if (body.size() >= RECORD_TOKEN_BYTES) std::swap(body[0], body[1]);
  return body;
}

bool BlockPayload(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& payload) {
  // On false, payload keeps its old contents. Block records from Next pass, since it refuses
  // shorter ones.
  if (body.size() < RECORD_TOKEN_BYTES) return false;
  payload.assign(body.begin(), body.end());
  std::swap(payload[0], payload[1]);
  return true;
}

void RecordDecoder::Push(const std::uint8_t* bytes, std::size_t count) {
  // After a refusal, new bytes are dropped, so a broken stream cannot grow the buffer.
  if (!error_.empty()) return;
  // Taken records are dropped before the buffer grows, so it holds at most one partial record
  // and what has arrived after it.
  if (start_ != 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + count);
}

DecodeStatus RecordDecoder::Next(Record& record) {
  if (!error_.empty()) return DecodeStatus::kRefused;
  if (Buffered() < RECORD_HEADER_BYTES) return DecodeStatus::kNeedMore;
  const std::uint8_t* at = buffer_.data() + start_;
  const std::size_t length = ReadBigEndian16(at);
  if (length < RECORD_KIND_BYTES || length > MAX_RECORD_LENGTH) {
    return Refuse("a record length of " + std::to_string(length) + " (1 to " +
                  std::to_string(MAX_RECORD_LENGTH) + " allowed)");
  }
  const std::uint8_t kind = at[RECORD_LENGTH_BYTES];
  // Kinds run from 0 without gaps, so one comparison finds the unknown ones: with the default
  // lastKind_, 6 and up.
  if (kind > static_cast<std::uint8_t>(lastKind_)) {
    return Refuse("a record of unknown kind " + std::to_string(kind));
  }
  // Nothing is consumed here, so the next call parses the same header again. Length 6 waits for 8
  // buffered bytes.
  if (Buffered() < RECORD_LENGTH_BYTES + length) return DecodeStatus::kNeedMore;
  const std::uint8_t* body = at + RECORD_HEADER_BYTES;
  const std::size_t bodyBytes = length - RECORD_KIND_BYTES;
  if (static_cast<RecordKind>(kind) == RecordKind::kBlock && bodyBytes < RECORD_TOKEN_BYTES) {
    return Refuse("a block record of " + text::Plural(bodyBytes, "byte", "bytes") +
                  ", too short for a token");
  }
  record.kind = static_cast<RecordKind>(kind);
  record.body.assign(body, body + bodyBytes);
  // Only the offset moves; the next Push erases the bytes.
  start_ += RECORD_LENGTH_BYTES + length;
  return DecodeStatus::kRecord;
}

// A non-empty error_ is itself the refused state that Push and Next test, so why must not be
// empty.
DecodeStatus RecordDecoder::Refuse(std::string why) {
  error_ = std::move(why);
  buffer_.clear();
  start_ = 0;
  return DecodeStatus::kRefused;
}

}  // namespace t7::service
