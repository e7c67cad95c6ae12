// diag_log.h: the host's diagnostic log (one line per entry) and the link counters that the
// runtime keeps from what passes through it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "host/host_services.h"
#include "link/constants.h"
#include "runtime/event_loop.h"

namespace t7::runtime {

// DiagName: "DIAG_FRAME_SENT" and so on; "DIAG_<number>" for a code without a name.
std::string DiagName(std::uint32_t code);
// FrameTypeName: "DATA", "ACK", ... for a type byte (direction bit ignored); "TYPE_0xNN" else.
std::string FrameTypeName(std::uint8_t type);
// NakReasonName: "bad CRC", "out of sequence", "too long", "frame timeout"; "reason N" else.
std::string NakReasonName(std::uint8_t reason);
// DescribeFrame: decoded summary of a frame (as logged: possibly without its final byte), e.g.
// "DATA seq=16 ack=127 len=5 payload=2"; "short frame (4 bytes)" when there is no whole header.
std::string DescribeFrame(const std::uint8_t* bytes, std::size_t count);
// Hex: "5A 19 70".
std::string Hex(const std::uint8_t* bytes, std::size_t count);
// DescribeDetail: the text of a DiagEvent or DiagDetail entry (header and detail joined): a frame
// decoded and in hex, a modem text line in quotes, anything else in hex.
std::string DescribeDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                           const void* detail, std::uint32_t detailLength);
// FormatHostText: printf-style %d %i %u %x %X %c %s %% (flags, width, precision) with the
// values taken in order from args; a missing value prints as "?". Any other directive (a '*'
// width or precision, another conversion) is shown as written and passes over the words it
// takes, so the values after it keep their places. Never reads beyond argc.
std::string FormatHostText(const char* format, std::uint32_t argc, const HostWord* args);

// DiagLog: each entry is one line "  12.345 DIAG_NAME text". The time is seconds on the loop's
// clock since the log was made (simulated time on a SimulatedLoop).
class DiagLog {
 public:
  explicit DiagLog(const EventLoop& loop);
  ~DiagLog();
  DiagLog(const DiagLog&) = delete;
  DiagLog& operator=(const DiagLog&) = delete;

  // OpenFile: appends to path. False with a one-line reason in *error.
  bool OpenFile(const std::string& path, std::string* error);
  void SetStderr(bool on) { toStderr_ = on; }
  // A further sink for every line (tests, the demo's display).
  void SetSink(std::function<void(const std::string& line)> sink) { sink_ = std::move(sink); }
  // Something to call just before a line goes to standard error (clears a status line).
  void SetBeforeStderr(std::function<void()> hook) { beforeStderr_ = std::move(hook); }

  void String(std::uint32_t cls, const char* text);
  void Event(std::uint32_t code, const void* block, std::uint32_t length);
  void Detail(std::uint32_t code, const void* header, std::uint32_t headerLength,
              const void* detail, std::uint32_t detailLength);
  void Format(std::uint32_t context, const char* format, std::uint32_t argc, const HostWord* args);
  // The runtime's own entries, under the name "HOST".
  void Host(const std::string& text);

  // Every entry counts, received or not.
  std::uint64_t Entries() const { return entries_; }

 private:
  // Counts the entry; true when a file, standard error or a sink would receive it. Entries that
  // none would receive are not formatted: in a long run that work is the largest single cost.
  bool Take();
  void Write(const std::string& name, const std::string& text);

  const EventLoop& loop_;
  std::uint64_t start_;
  std::FILE* file_ = nullptr;
  bool toStderr_ = false;
  std::function<void(const std::string&)> sink_;
  std::function<void()> beforeStderr_;
  std::uint64_t entries_ = 0;
};

struct FrameTally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

// LinkCounters: counted from the frames written through Write_Comm and the diagnostic events
// that the module logs, never from log text.
struct LinkCounters {
  std::map<std::uint8_t, FrameTally> sent;      // by type code without the direction bit
  std::map<std::uint8_t, FrameTally> received;  // frames the module logged as received
  FrameTally sentTotal;
  FrameTally receivedTotal;
  std::uint64_t bytesWritten = 0;     // everything handed to the channel
  std::uint64_t bytesRead = 0;        // everything the channel delivered
  std::uint64_t retransmissions = 0;  // DATA frames written again with a seq already used
  std::map<std::uint8_t, std::uint64_t> naksSent;      // by reason byte
  std::map<std::uint8_t, std::uint64_t> naksReceived;  // by reason byte
  std::uint64_t crcFailures = 0;
  std::uint64_t reflections = 0;
  std::uint64_t modemTextLines = 0;  // DIAG_MODEM_TEXT entries (lines and abandoned frames)
  std::uint64_t writesRefused = 0;
  std::uint64_t inputDropped = 0;  // bytes that arrived while the module took none

  // NoteWritten: one Write_Comm that the channel took (the module writes one frame per call).
  void NoteWritten(const std::uint8_t* bytes, std::size_t count);
  // NoteEvent: a DiagEvent/DiagDetail entry, its blocks joined.
  void NoteEvent(std::uint32_t code, const std::uint8_t* bytes, std::size_t count);
  // Summary: a few lines for `t7 connect -v` and the demo.
  std::string Summary() const;

 private:
  std::uint8_t txSeq_ = SEQ_INITIAL;  // seq that non-DATA frames carried last: the module's txSeq
};

}  // namespace t7::runtime
