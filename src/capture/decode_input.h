// decode_input.h: the inputs of `t7 decode`: a pcapng capture, a diagnostic log of the module's
// host, or bytes given as hex, each turned into the same records.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "capture/pcapng.h"

namespace t7::capture {

inline constexpr char HEX_PREFIX[] = "hex:";

struct DecodeSource {
  std::vector<CaptureInterface> interfaces;  // by id; logs and hex have one
  std::string problem;     // why reading stopped early (a record cut short, a damaged block)
  bool truncated = false;  // the input ended inside a block: what came before is whole
};

using RecordSink = std::function<void(const CaptureRecord& record)>;

// ReadCapture: every record of a pcapng stream, in order.
void ReadCapture(std::istream& in, DecodeSource& source, const RecordSink& sink);
// ReadDiagLog: the frames and modem text of a diagnostic log ("  12.345 DIAG_FRAME_SENT ... |
// 5A 17 ..."); frames were logged without their final byte, which is put back. Lines that are
// not frames or text are skipped, and so is a log line longer than 1 MiB. False when not one
// line was a log line. Reading stops, with source.problem, at 1 MiB without a newline that does
// not start as a log line, or when the first MiB holds no log line: an endless input
// (/dev/zero, `yes`) ends.
bool ReadDiagLog(std::istream& in, DecodeSource& source, const RecordSink& sink);
// ParseHex: "5A 17 10 00 03 7F 7F A4 0D" (spaces, colons and commas between bytes allowed).
// False with a one-line reason in *error.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& bytes, std::string* error);
// ReadHex: the bytes cut into records by the frame splitter.
void ReadHex(const std::vector<std::uint8_t>& bytes, DecodeSource& source, const RecordSink& sink);
// LooksLikeCapture: the stream starts with a pcapng section header (nothing is consumed).
bool LooksLikeCapture(std::istream& in);

}  // namespace t7::capture
