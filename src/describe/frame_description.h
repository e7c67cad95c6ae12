// frame_description.h: frames and the module's diagnostic entries in words, as the diagnostic
// log, the library's log callback and the decoder show them. Each writes into a TextBuffer (see
// describe_string.h for std::string forms). Needs no C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "describe/text_buffer.h"
#include "link/constants.h"

namespace t7::describe {

// DESCRIPTION_MAX: room for any frame's description and its zero.
inline constexpr std::size_t DESCRIPTION_MAX = 128;
inline constexpr std::size_t HEX_CHARS_PER_BYTE = 3;  // two digits and a space
inline constexpr std::size_t ESCAPED_CHAR_MAX = 4;    // \xNN
// DETAIL_TEXT_MAX: room for the text of any entry that the engine logs: the longest frame it
// builds or takes, described and in hex, or its longest modem line with every byte escaped.
inline constexpr std::size_t DETAIL_TEXT_MAX =
    DESCRIPTION_MAX + sizeof " | " + HEX_CHARS_PER_BYTE * TX_BUFFER_SIZE;
static_assert(TX_BUFFER_SIZE >= RX_BUFFER_SIZE);
static_assert(DETAIL_TEXT_MAX > ESCAPED_CHAR_MAX * MODEM_LINE_MAX + sizeof "\"\"");

// PutDiagName: "DIAG_FRAME_SENT" and so on; "DIAG_<number>" for a code without a name.
void PutDiagName(TextBuffer& out, std::uint32_t code);
// PutFrameTypeName: "DATA", "ACK", ... for a type byte (direction bit ignored); "TYPE_0xNN" else.
void PutFrameTypeName(TextBuffer& out, std::uint8_t typeByte);
// PutNakReasonText: "bad CRC", "out of sequence", "too long", "frame timeout"; "reason N" else.
void PutNakReasonText(TextBuffer& out, std::uint8_t reason);
// PutHex: "5A 19 70".
void PutHex(TextBuffer& out, const std::uint8_t* bytes, std::size_t count);
// PutFrameDescription: decoded summary of a frame (as logged: possibly without its final byte),
// e.g. "DATA seq=16 ack=127 len=5 payload=2 token=0x0201"; "short frame (4 bytes)" when there is
// no whole header. Reads no more than the first RETURN_FRAME_LENGTH bytes.
void PutFrameDescription(TextBuffer& out, const std::uint8_t* bytes, std::size_t count);
// PutDetail: the text of a DiagEvent or DiagDetail entry (header and detail joined): a frame
// decoded and in hex, a modem text line in quotes, anything else in hex.
void PutDetail(TextBuffer& out, std::uint32_t code, const void* header, std::uint32_t headerLength,
               const void* detail, std::uint32_t detailLength);

// DescribeDetail: PutDetail into out (size characters with the zero); the whole text's length.
std::size_t DescribeDetail(char* out, std::size_t size, std::uint32_t code, const void* header,
                           std::uint32_t headerLength, const void* detail,
                           std::uint32_t detailLength);

}  // namespace t7::describe
