// frame_decoder.h: what one capture record holds, read with the link's own frame layout and CRC:
// the header fields, the CRC found and the CRC expected, and the payload by type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace t7::capture {

enum class RecordKind {
  kFrame,        // a frame, whole or not (see status)
  kReturnFrame,  // the fixed ten bytes of RETURN_FRAME
  kText,         // modem text or stray bytes between frames
};

// CrcStatus: "good", "bad", or "none" where there is no CRC to test (text, RETURN_FRAME, a
// frame cut short before its CRC is covered).
enum class CrcStatus { kGood, kBad, kNone };

// InitFields: the fields of the INIT record that the link itself fills in.
struct InitFields {
  std::size_t recordBytes = 0;
  std::optional<std::uint16_t> flags;      // record offset 18, low byte first
  std::optional<std::uint8_t> speedCode;   // record offset 48
  std::optional<std::uint32_t> lineSpeed;  // bit/s of a speed code from the speed table
};

struct DecodedRecord {
  RecordKind kind = RecordKind::kText;
  std::size_t size = 0;  // bytes in the record
  bool header = false;   // seq, ack and type are present
  std::uint8_t typeByte = 0;
  std::uint8_t type = 0;    // the type code (direction bit cleared)
  bool fromModule = false;  // the direction bit is set (RETURN_FRAME: the module, bit clear)
  std::uint8_t seq = 0;
  std::uint8_t ack = 0;
  std::uint16_t length = 0;  // the length field
  std::uint16_t crc = 0;     // the CRC field
  std::uint16_t crcExpected = 0;
  CrcStatus crcStatus = CrcStatus::kNone;
  bool endByte = false;               // the end byte 0x0D follows the frame
  std::string problem;                // why the frame is bad or incomplete; empty when it is good
  std::vector<std::uint8_t> payload;  // the payload bytes present
  // By type:
  std::optional<std::uint16_t> token;  // DATA: its first two payload bytes, low byte first
  std::vector<std::uint8_t> data;      // DATA: the payload after the token
  std::optional<std::uint8_t> nakReason;
  std::optional<std::uint8_t> subcode;  // LINK_CONTROL, GAME
  std::optional<InitFields> init;
  std::vector<std::uint8_t> text;  // kText: the bytes
};

// DecodeRecord: never reads beyond count; any byte string gives a record.
DecodedRecord DecodeRecord(const std::uint8_t* bytes, std::size_t count);

// Names: "DATA", ... (TYPE_0xNN for codes without a name); "BAD_CRC", ... for NAK reasons
// (REASON_N without one); "good", "bad", "none".
std::string TypeName(const DecodedRecord& record);
std::string NakReasonName(std::uint8_t reason);
const char* CrcStatusName(CrcStatus status);

// Summary: the payload in a few words: token and data, NAK reason, subcode, INIT fields, text.
std::string Summary(const DecodedRecord& record);
// Printable: bytes as text, with \r, \n and \xNN for the others.
std::string Printable(const std::vector<std::uint8_t>& bytes);

}  // namespace t7::capture
