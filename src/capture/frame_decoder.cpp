// frame_decoder.cpp: one record, field by field, with the engine's layout, constants and CRC.
#include "capture/frame_decoder.h"

#include <cstdio>
#include <iterator>

#include "describe/describe_string.h"
#include "link/frame.h"
#include "link/vocabulary.h"
#include "text/hex.h"

namespace t7::capture {
namespace {

// Turns the bytes of one capture record into a DecodedRecord, and a DecodedRecord into words.
// DecodeRecord chooses between the fixed return frame, a frame opened by the start byte, and text;
// DecodeFrame then judges length and CRC, and DecodePayload fills the optional fields that belong
// to the type. TypeName and Summary work from those stored fields alone, so they don't need the
// record's original bytes. No state is kept from one record to the next.
constexpr std::uint8_t PRINTABLE_FIRST = 0x20;
constexpr std::uint8_t PRINTABLE_LAST = 0x7E;
constexpr std::size_t SUMMARY_DATA_MAX = 32;  // data bytes shown in a summary line

// Runs for cut-short and bad-CRC frames too, so a field is set only when the payload holds its
// bytes; otherwise it stays empty. A DATA payload of exactly two bytes gives a token and no data.
void DecodePayload(DecodedRecord& r) {
  const auto& p = r.payload;
  switch (r.type) {
    case FRAME_DATA:
      if (p.size() >= TOKEN_BYTES) {
        r.token = ReadToken(p.data());
        r.data.assign(p.begin() + TOKEN_BYTES, p.end());
      }
      return;
    case FRAME_NAK:
      if (!p.empty()) r.nakReason = p[0];
      return;
    case FRAME_GAME:
    case FRAME_LINK_CONTROL:
      if (!p.empty()) r.subcode = p[0];
      return;
    case FRAME_INIT: {
      InitFields init;
      init.recordBytes = p.size();
      // Both flag bytes must be there: at record offset 18 that takes a payload of at least 20
      // bytes.
      if (p.size() > INIT_FLAGS_OFFSET + 1) {
        init.flags = ReadLittleEndian16(p.data() + INIT_FLAGS_OFFSET);
      }
      if (p.size() > INIT_SPEED_OFFSET) {
        const std::uint8_t code = p[INIT_SPEED_OFFSET];
        init.speedCode = code;
        // A code below the base wraps this unsigned subtraction to a huge index, so the code is
        // compared with the base before the table is read. A code outside the table keeps
        // speedCode but gets no lineSpeed.
        const std::size_t index = static_cast<std::size_t>(code) - SPEED_CODE_TABLE_BASE;
        if (code >= SPEED_CODE_TABLE_BASE && index < std::size(SPEED_TABLE)) {
          init.lineSpeed = SPEED_TABLE[index];
        }
      }
      r.init = init;
      return;
    }
    default:
      return;
  }
}

// The caller has already matched the start byte at bytes[0].
void DecodeFrame(DecodedRecord& r, const std::uint8_t* bytes, std::size_t count) {
  r.kind = RecordKind::kFrame;
  if (count < HEADER_BYTES) {
    r.problem = "cut short in its header";
    return;
  }
  r.crc = ReadBigEndian16(bytes + OFFSET_CRC);
  r.length = ReadBigEndian16(bytes + OFFSET_LENGTH);
  // These three bytes lie past the header and are counted by the length field, so a cut-short
  // record may lack them.
  if (count > OFFSET_TYPE) {
    r.header = true;
    r.seq = bytes[OFFSET_SEQ];
    r.ack = bytes[OFFSET_ACK];
    r.typeByte = bytes[OFFSET_TYPE];
    r.type = TypeCode(r.typeByte);
    r.fromModule = IsFromModule(r.typeByte);
  }
  // Judged by the length field alone: no CRC is computed, and crcExpected stays 0.
  if (r.length > MAX_LENGTH_FIELD) {
    r.crcStatus = CrcStatus::kBad;
    r.problem =
        "length field " + std::to_string(r.length) + " above " + std::to_string(MAX_LENGTH_FIELD);
    return;
  }
  if (r.length < MIN_LENGTH_FIELD) {
    // Both receivers reject it, whatever bytes follow the header.
    r.crcStatus = CrcStatus::kBad;
    // The seq, ack and type read above lie beyond what this length field covers; with header
    // cleared, TypeName says FRAME.
    r.header = false;
    r.problem = "length field " + std::to_string(r.length) + " below " +
                std::to_string(MIN_LENGTH_FIELD) + ": no whole header";
    // The expected CRC is for display, if the bytes it covers arrived; the status stays bad even
    // if it matches.
    if (count >= HEADER_BYTES + static_cast<std::size_t>(r.length)) {
      r.crcExpected =
          FrameCrc(bytes + OFFSET_LENGTH, static_cast<std::int32_t>(r.length) + CRC_EXTRA);
    }
    return;
  }
  // The frame as the receiver takes it: the length field's count of bytes after the header.
  const std::size_t body = r.length;
  const std::size_t whole = HEADER_BYTES + body;
  if (count < whole) {
    // The total includes the end byte: 12 bytes of a frame whose whole is 15 read as "cut short:
    // 12 of 16 bytes".
    r.problem =
        "cut short: " + std::to_string(count) + " of " + std::to_string(whole + 1) + " bytes";
    // Without this test a record ending before the payload would give assign an end that precedes
    // its start.
    if (count > OFFSET_PAYLOAD) r.payload.assign(bytes + OFFSET_PAYLOAD, bytes + count);
    DecodePayload(r);
    return;
  }
  r.crcExpected = FrameCrc(bytes + OFFSET_LENGTH, static_cast<std::int32_t>(r.length) + CRC_EXTRA);
  // A missing end byte is not a problem in itself: it changes neither the CRC status nor the
  // problem text.
  r.endByte = count > whole && bytes[whole] == FRAME_END;
  r.crcStatus = r.crc == r.crcExpected ? CrcStatus::kGood : CrcStatus::kBad;
  r.payload.assign(bytes + OFFSET_PAYLOAD, bytes + whole);
  // With whole at 15 and count at 18, an end byte at 15 leaves 2 extra bytes; another byte there
  // makes it 3. The CRC status is unaffected.
  const std::size_t extra = count - whole - (r.endByte ? 1 : 0);
  if (extra != 0 && r.problem.empty()) {
    r.problem = std::to_string(extra) + " bytes after the frame";
  }
  DecodePayload(r);
}

}  // namespace

// The return frame is tried first, because its length field is a fixed value that DecodeFrame
// would take for a real length. An empty record ends up as text.
DecodedRecord DecodeRecord(const std::uint8_t* bytes, std::size_t count) {
  DecodedRecord r;
  r.size = count;
  if (IsReturnFrame(bytes, static_cast<std::uint32_t>(count))) {
    r.kind = RecordKind::kReturnFrame;
    r.header = true;
    r.crc = ReadBigEndian16(bytes + OFFSET_CRC);
    r.length = ReadBigEndian16(bytes + OFFSET_LENGTH);
    r.seq = bytes[OFFSET_SEQ];
    r.ack = bytes[OFFSET_ACK];
    r.typeByte = bytes[OFFSET_TYPE];
    // Copied without TypeCode, and fromModule is set by hand, since the direction bit is clear in
    // these bytes.
    r.type = r.typeByte;
    r.fromModule = true;
    r.endByte = true;
    r.payload.assign(bytes + OFFSET_PAYLOAD, bytes + RETURN_FRAME_LENGTH - 1);
    r.subcode = r.payload[0];
    return r;
  }
  if (count != 0 && bytes[0] == FRAME_START) {
    DecodeFrame(r, bytes, count);
    return r;
  }
  r.kind = RecordKind::kText;
  r.text.assign(bytes, bytes + count);
  return r;
}

std::string TypeName(const DecodedRecord& record) {
  switch (record.kind) {
    case RecordKind::kText:
      return "TEXT";
    case RecordKind::kReturnFrame:
      return "RETURN";
    case RecordKind::kFrame:
      break;
  }
  return record.header ? describe::FrameTypeName(record.type) : "FRAME";
}

std::string NakReasonName(std::uint8_t reason) {
  if (const Term* term = NakReasonTerm(reason)) return term->name;
  return "REASON_" + std::to_string(reason);
}

const char* CrcStatusName(CrcStatus status) {
  switch (status) {
    case CrcStatus::kGood:
      return "good";
    case CrcStatus::kBad:
      return "bad";
    case CrcStatus::kNone:
      break;
  }
  return "none";
}

std::string Printable(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    // The named escapes, the backslash and the quote come before the range test, as the last two
    // are themselves printable and would pass unescaped. The result can stand between double
    // quotes.
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\\' || b == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b >= PRINTABLE_FIRST && b <= PRINTABLE_LAST) {
      out.push_back(static_cast<char>(b));
    } else {
      text::AppendHexEscape(out, b, text::HexCase::kUpper);
    }
  }
  return out;
}

std::string Summary(const DecodedRecord& r) {
  if (r.kind == RecordKind::kText) return "\"" + Printable(r.text) + "\"";
  if (r.kind == RecordKind::kReturnFrame) return "return frame (fixed bytes), payload 2";
  std::string out;
  if (r.token) {
    // sizeof of the pattern counts its terminating null, and a 16-bit value fills exactly the four
    // N places.
    char token[sizeof "token=0xNNNN"];
    std::snprintf(token, sizeof token, "token=0x%04X", static_cast<unsigned>(*r.token));
    std::vector<std::uint8_t> shown(
        r.data.begin(),
        r.data.begin() + static_cast<std::ptrdiff_t>(std::min(r.data.size(), SUMMARY_DATA_MAX)));
    // For 40 data bytes this shows the first 32, then the dots outside the quotes, then "(40
    // bytes)".
    out = std::string(token) + " data=\"" + Printable(shown) + "\"" +
          (shown.size() < r.data.size() ? "..." : "") + " (" + std::to_string(r.data.size()) +
          " bytes)";
  } else if (r.nakReason) {
    out = "reason=" + NakReasonName(*r.nakReason);
  } else if (r.subcode && r.type == FRAME_LINK_CONTROL) {
    // LINK_CONTROL and GAME share the subcode field, so the type decides how it is worded.
    out = std::string("subcode=") + std::to_string(*r.subcode) +
          (*r.subcode == LINK_CONTROL_RELEASE   ? " (line released)"
           : *r.subcode == LINK_CONTROL_RESTORE ? " (link restored)"
                                                : "");
  } else if (r.subcode && r.type == FRAME_GAME) {
    out = "payload=" + std::to_string(*r.subcode) +
          (*r.subcode == GAME_LEAVE ? " (leaving for a game)" : "");
  } else if (r.init) {
    out = "record " + std::to_string(r.init->recordBytes) + " bytes";
    if (r.init->flags) {
      char flags[sizeof "flags=0xNNNN"];
      std::snprintf(flags, sizeof flags, "flags=0x%04X", static_cast<unsigned>(*r.init->flags));
      out += std::string(" ") + flags;
    }
    if (r.init->speedCode) out += " speed_code=" + std::to_string(*r.init->speedCode);
    if (r.init->lineSpeed) out += " (" + std::to_string(*r.init->lineSpeed) + " bit/s)";
  }
  // A problem follows the payload's words, as in "reason=BAD_CRC; 2 bytes after the frame", or
  // stands alone when there are none.
  if (!r.problem.empty()) out += (out.empty() ? "" : "; ") + r.problem;
  return out;
}

}  // namespace t7::capture
