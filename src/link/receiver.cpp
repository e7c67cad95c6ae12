// receiver.cpp: turning received bytes into frames, modem text lines and the hang-up text.
#include "link/bytes.h"
#include "link/frame.h"
#include "link/link.h"

namespace t7 {
namespace {

// Frame bytes by the count received: the CRC is bytes 2-3, the length field bytes 4-5.
constexpr std::uint16_t COUNT_CRC_LAST = 3;
constexpr std::uint16_t COUNT_LENGTH_FIRST = 4;

// The search runs after every appended byte and found nothing before, so a new match can only
// end at the byte just appended.
bool LineEndsWithNoCarrier(const std::uint8_t* line, std::uint16_t count) {
  return count >= NO_CARRIER_LENGTH &&
         SameBytes(line + count - NO_CARRIER_LENGTH, NO_CARRIER, NO_CARRIER_LENGTH);
}

}  // namespace

// ModemLine: the modem text between frames, collected within one call of OnCommData (a line is
// not carried over to the next chunk).
struct Engine::ModemLine {
  std::uint8_t bytes[MODEM_LINE_MAX];
  std::uint16_t count;
};

// ChunkScan: where this call of OnCommData saw the start byte of the frame being assembled, if
// it did. The frame's generation tells it from a frame that a nested call began meanwhile.
struct Engine::ChunkScan {
  bool startSeen;
  std::uint32_t frameStart;
  std::uint32_t startFrame;
};

std::int32_t Engine::OnCommData(const std::uint8_t* bytes, std::uint32_t count) {
  const std::uint32_t chunkLength = count & LOW16_MASK;
  ModemLine line;  // only its first count bytes are read
  line.count = 0;
  ChunkScan scan{};
  std::uint32_t pos = 0;
  while (pos < chunkLength) {
    if (link_.rxState == RX_IDLE) {
      if (bytes[pos] == FRAME_START) {
        scan = {true, pos, 0};
        BeginFrame();
        scan.startFrame = frames_.Current();
      } else if (!TakeText(bytes[pos], line)) {
        return RECEIVE_ENDED;
      }
      ++pos;
      continue;
    }
    const std::uint32_t frame = frames_.Current();
    std::uint32_t used = 1;
    const Completion outcome = link_.rxState == RX_BODY
                                   ? TakeBody(bytes + pos, chunkLength - pos, used)
                                   : TakeHeaderByte(bytes[pos]);
    pos += used;
    if (outcome == Completion::kDropRest) break;
    // The rewind: scanning resumes right after the rejected frame's start byte, if it came in
    // this call; each rewind resumes later than the one before, so the chunk is finished.
    if (outcome == Completion::kRewind && scan.startSeen && scan.startFrame == frame) {
      pos = scan.frameStart + 1;
    }
  }
  DeliverReceived();
  return RESULT_DONE;
}

bool Engine::TakeText(std::uint8_t byte, ModemLine& line) {
  if (byte == FRAME_END) {
    if (line.count != 0) host_.DiagDetail(DIAG_MODEM_TEXT, nullptr, 0, line.bytes, line.count);
    line.count = 0;
    return true;
  }
  line.bytes[line.count++] = byte;
  if (LineEndsWithNoCarrier(line.bytes, line.count)) {
    TerminateLink(TEXT_NO_CARRIER, TERMINATE_FLAG);
    return false;
  }
  if (line.count == MODEM_LINE_MAX) {
    host_.DiagDetail(DIAG_MODEM_TEXT, nullptr, 0, line.bytes, MODEM_LINE_MAX);
    line.count = 0;
  }
  return true;
}

Engine::Completion Engine::TakeHeaderByte(std::uint8_t byte) {
  link_.rxBuffer[link_.rxWritePos++] = byte;
  ++link_.rxCount;
  if (link_.rxCount <= COUNT_CRC_LAST) {
    link_.rxState = RX_CRC;
    return Completion::kGoOn;
  }
  if (link_.rxCount == COUNT_LENGTH_FIRST) {
    link_.rxState = RX_LENGTH;
    return Completion::kGoOn;
  }
  link_.rxRemaining = ReadBigEndian16(link_.rxBuffer + OFFSET_LENGTH);
  rxCrc_ = FrameCrc(link_.rxBuffer + OFFSET_LENGTH, CRC_EXTRA);
  if (link_.rxRemaining > MAX_LENGTH_FIELD) return RejectFrame(NAK_TOO_LONG);
  link_.rxState = RX_BODY;
  return Completion::kGoOn;
}

Engine::Completion Engine::TakeBody(const std::uint8_t* bytes, std::uint32_t available,
                                    std::uint32_t& used) {
  // Only the remaining count steers the body, so its bytes go in bulk. A length field of 0
  // still takes one byte.
  used = link_.rxRemaining != 0 ? link_.rxRemaining : 1;
  if (used > available) used = available;
  rxCrc_ = FrameCrcCopy(rxCrc_, link_.rxBuffer + link_.rxWritePos, bytes,
                        static_cast<std::int32_t>(used));
  link_.rxWritePos = static_cast<std::uint16_t>(link_.rxWritePos + used);
  link_.rxCount = static_cast<std::uint16_t>(link_.rxCount + used);
  if (link_.rxRemaining != 0)
    link_.rxRemaining = static_cast<std::uint16_t>(link_.rxRemaining - used);
  return link_.rxRemaining == 0 ? CompleteFrame() : Completion::kGoOn;
}

Engine::Completion Engine::RejectFrame(std::uint8_t reason) {
  SendControl(FRAME_NAK, reason);
  ResetReceiver();
  return Completion::kRewind;
}

void Engine::BeginFrame() {
  link_.rxBuffer[0] = FRAME_START;
  link_.rxWritePos = 1;
  link_.rxCount = 1;
  link_.rxState = RX_START;
  frames_.Begin();
  StartFrameTimer();
}

Engine::Completion Engine::CompleteFrame() {
  // In place of the end byte: delivered as the last byte of a DATA block.
  link_.rxBuffer[link_.rxWritePos] = 0;
  // From here on every step calls the host, which may feed a nested chunk that reuses rxBuffer:
  // the frame checked and acted on is a copy that nothing else writes.
  std::uint8_t frame[RX_BUFFER_SIZE];
  CopyBytes(frame, link_.rxBuffer, static_cast<std::size_t>(link_.rxWritePos) + 1);
  ResetReceiver();  // between frames again, whatever the frame turns out to be
  // The CRC was taken as the bytes were stored; it covers the length field and the L bytes after
  // it. (A length field below 3 is refused before the CRC counts.)
  switch (ValidateFrameWithCrc(host_, frame, rxCrc_)) {
    case FRAME_OK:
      DispatchFrame(frame);
      return Completion::kGoOn;
    case FRAME_REFLECTED:
      TerminateLink(TEXT_REFLECTION, TERMINATE_FLAG);
      return Completion::kDropRest;
    default:
      return RejectFrame(NAK_BAD_CRC);
  }
}

void Engine::OnFrameTimer() {
  // A host may deliver an expiry that was already queued when the timer was deleted.
  if (link_.frameTimer == 0) return;
  host_.DiagDetail(DIAG_MODEM_TEXT, nullptr, 0, link_.rxBuffer, link_.rxCount);
  if (FindNoCarrier(link_.rxBuffer, link_.rxCount)) {
    if (link_.frameTimer != 0) DeleteFrameTimer();
    // The other receiver fields stay; ResetLink clears them before the link receives again.
    TerminateLink(TEXT_NO_CARRIER, TERMINATE_FLAG);
    return;
  }
  RejectFrame(NAK_FRAME_TIMEOUT);  // nothing to rewind: no chunk is being scanned
  host_.DiagString(DIAG_NOTE, NOTE_TIMER_EXPIRED);
}

void Engine::ResetReceiver() {
  link_.rxCount = 0;
  link_.rxState = RX_IDLE;
  if (link_.frameTimer != 0) DeleteFrameTimer();
}

std::int32_t Engine::FindNoCarrier(const std::uint8_t* bytes, std::uint16_t count) {
  for (std::uint32_t p = 0; p + NO_CARRIER_LENGTH <= count; ++p) {
    if (bytes[p] == NO_CARRIER[0] && SameBytes(bytes + p, NO_CARRIER, NO_CARRIER_LENGTH)) {
      return 1;
    }
  }
  return 0;
}

}  // namespace t7
