// frame_description.cpp: frames read field by field with the link's layout and vocabulary.
#include "describe/frame_description.h"

#include "describe/host_text.h"  // PutPrintable
#include "link/frame.h"
#include "link/vocabulary.h"
#include "text/hex_digits.h"

namespace t7::describe {
namespace {

// Turns raw frames and diagnostic entries into text, put into the caller's TextBuffer. PutDetail
// picks the form from the entry's code: a frame is described by PutFrameDescription and then
// repeated in hex, a modem line is quoted, and other data is plain hex. Joined lets that path read
// header and detail as one run of bytes. Lookups that find no name print the number instead, and
// no state is kept between calls.
struct DiagNamed {
  std::uint32_t code;
  const char* name;
};

constexpr DiagNamed DIAG_NAMES[] = {
    {DIAG_NOTE, "DIAG_NOTE"},
    {DIAG_DRIVER_ERROR, "DIAG_DRIVER_ERROR"},
    {DIAG_TERMINATION, "DIAG_TERMINATION"},
    {DIAG_TRACE, "DIAG_TRACE"},
    {DIAG_REFLECTION, "DIAG_REFLECTION"},
    {DIAG_BAD_CRC, "DIAG_BAD_CRC"},
    {DIAG_FRAME_RECEIVED, "DIAG_FRAME_RECEIVED"},
    {DIAG_FRAME_SENT, "DIAG_FRAME_SENT"},
    {DIAG_MODEM_TEXT, "DIAG_MODEM_TEXT"},
};

constexpr char RETURN_FRAME_TEXT[] = "RETURN_FRAME (the fixed 10 bytes of a return from a game)";
constexpr char DETAIL_SEPARATOR[] = " | ";
constexpr char HEX_SEPARATOR = ' ';
constexpr char QUOTE = '"';
// PutFrameDescription reads no further than this: a header, a payload's first two bytes, or the
// whole RETURN_FRAME.
constexpr std::size_t DESCRIBED_BYTES = RETURN_FRAME_LENGTH;
// PutDetail hands PutFrameDescription a copy of only DESCRIBED_BYTES bytes, so a token ending
// beyond them would be read past that copy.
static_assert(OFFSET_DATA <= DESCRIBED_BYTES);

// Codes whose entry bytes are a frame; PutDetail describes these before the hex.
bool IsFrameCode(std::uint32_t code) {
  return code == DIAG_FRAME_SENT || code == DIAG_FRAME_RECEIVED || code == DIAG_BAD_CRC ||
         code == DIAG_REFLECTION;
}

// Joined: header then detail, each where it is; the two blocks are read as one.
struct Joined {
  const std::uint8_t* first;
  std::size_t firstCount;
  const std::uint8_t* second;
  std::size_t secondCount;

  std::size_t Count() const { return firstCount + secondCount; }
  std::uint8_t operator[](std::size_t i) const {
    // With firstCount 6, index 7 reads second[1]. Nothing checks the range, so i must stay below
    // Count(); an empty block is then never touched and may be null.
    return i < firstCount ? first[i] : second[i - firstCount];
  }
};

void PutHexJoined(TextBuffer& out, const Joined& j) {
  for (std::size_t i = 0; i < j.Count(); ++i) {
    // The separator goes before every byte but the first, so three bytes take eight characters
    // with no trailing space.
    if (i != 0) out.Put(HEX_SEPARATOR);
    out.Put(text::HighHexDigit(j[i], text::HexCase::kUpper));
    out.Put(text::LowHexDigit(j[i], text::HexCase::kUpper));
  }
}

}  // namespace

void PutDiagName(TextBuffer& out, std::uint32_t code) {
  for (const auto& entry : DIAG_NAMES) {
    if (entry.code == code) return out.Put(entry.name);
  }
  out.Printf("DIAG_%u", static_cast<unsigned>(code));
}

void PutFrameTypeName(TextBuffer& out, std::uint8_t typeByte) {
  const std::uint8_t code = TypeCode(typeByte);
  if (const Term* term = FrameTypeTerm(code)) return out.Put(term->name);
  out.Printf("TYPE_0x%02X", static_cast<unsigned>(code));
}

void PutNakReasonText(TextBuffer& out, std::uint8_t reason) {
  if (const Term* term = NakReasonTerm(reason)) return out.Put(term->text);
  out.Printf("reason %u", static_cast<unsigned>(reason));
}

void PutHex(TextBuffer& out, const std::uint8_t* bytes, std::size_t count) {
  PutHexJoined(out, {bytes, count, nullptr, 0});
}

void PutFrameDescription(TextBuffer& out, const std::uint8_t* bytes, std::size_t count) {
  if (count <= OFFSET_TYPE) {
    out.Printf("short frame (%zu bytes)", count);
    return;
  }
  // The return frame is written as fixed bytes: its CRC and length fields hold no CRC or length.
  if ((count == RETURN_FRAME_LENGTH || count + 1 == RETURN_FRAME_LENGTH) &&
      StartsReturnFrame(bytes, static_cast<std::uint32_t>(count))) {
    // A count one short matches too, since a logged frame may lack its final byte. Returning here
    // keeps the fixed bytes from being printed as a length.
    out.Put(RETURN_FRAME_TEXT);
    return;
  }
  const std::uint8_t typeByte = bytes[OFFSET_TYPE];
  const std::uint16_t length = ReadBigEndian16(bytes + OFFSET_LENGTH);
  PutFrameTypeName(out, typeByte);
  if (!IsFromModule(typeByte)) out.Put(" (from service)");
  // The length comes from the frame itself, not from count. One below MIN_LENGTH_FIELD shows
  // payload=0, as the unsigned subtraction would otherwise wrap to a huge number.
  out.Printf(" seq=%u ack=%u len=%u payload=%u", unsigned{bytes[OFFSET_SEQ]},
             unsigned{bytes[OFFSET_ACK]}, unsigned{length},
             length >= MIN_LENGTH_FIELD ? unsigned{length} - MIN_LENGTH_FIELD : 0u);
  const std::uint8_t type = TypeCode(typeByte);
  // Every field read below lies within DESCRIBED_BYTES.
  if (type == FRAME_DATA && count >= OFFSET_DATA) {
    // The token needs both its bytes, hence the test against OFFSET_DATA; the reason and subcode
    // need just one byte past the header.
    out.Printf(" token=0x%04X", unsigned{ReadToken(bytes + OFFSET_PAYLOAD)});
  } else if (type == FRAME_NAK && count > OFFSET_PAYLOAD) {
    out.Printf(" reason=%u (", unsigned{bytes[OFFSET_PAYLOAD]});
    PutNakReasonText(out, bytes[OFFSET_PAYLOAD]);
    out.Put(')');
  } else if (type == FRAME_LINK_CONTROL && count > OFFSET_PAYLOAD) {
    out.Printf(" subcode=%u", unsigned{bytes[OFFSET_PAYLOAD]});
  }
}

void PutDetail(TextBuffer& out, std::uint32_t code, const void* header, std::uint32_t headerLength,
               const void* detail, std::uint32_t detailLength) {
  // A null block counts as empty whatever length came with it.
  const Joined joined = {
      static_cast<const std::uint8_t*>(header), header != nullptr ? headerLength : 0u,
      static_cast<const std::uint8_t*>(detail), detail != nullptr ? detailLength : 0u};
  if (IsFrameCode(code)) {
    // The description reads the frame's first bytes only, which may lie in both blocks.
    std::uint8_t head[DESCRIBED_BYTES];
    for (std::size_t i = 0; i < DESCRIBED_BYTES && i < joined.Count(); ++i) head[i] = joined[i];
    // The count passed is the full one, not the number of bytes copied: the short-frame text and
    // the return-frame match depend on the real length.
    PutFrameDescription(out, head, joined.Count());
    out.Put(DETAIL_SEPARATOR);
    PutHexJoined(out, joined);
    return;
  }
  if (code == DIAG_MODEM_TEXT) {
    // A line ends at a zero byte, as a string would.
    out.Put(QUOTE);
    for (std::size_t i = 0; i < joined.Count() && joined[i] != 0; ++i) PutPrintable(out, joined[i]);
    out.Put(QUOTE);
    return;
  }
  PutHexJoined(out, joined);
}

std::size_t DescribeDetail(char* out, std::size_t size, std::uint32_t code, const void* header,
                           std::uint32_t headerLength, const void* detail,
                           std::uint32_t detailLength) {
  TextBuffer buffer(out, size);
  PutDetail(buffer, code, header, headerLength, detail, detailLength);
  // The length is that of the whole text, so a result of size or more tells the caller that it was
  // cut.
  return buffer.Length();
}

}  // namespace t7::describe
