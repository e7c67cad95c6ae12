// receiver.cpp: turning received bytes into frames, modem text lines and the hang-up text.
#include "link/bytes.h"
#include "link/frame.h"
#include "link/link.h"

namespace t7 {
namespace {

// Frame bytes by the count received: the CRC is bytes 2-3, the length field bytes 4-5.
constexpr std::uint16_t COUNT_CRC_LAST = 3;
constexpr std::uint16_t COUNT_LENGTH_FIRST = 4;
constexpr std::uint16_t COUNT_LENGTH_LAST = 5;

// The search runs after every appended byte and found nothing before, so a new match can only
// end at the byte just appended.
bool LineEndsWithNoCarrier(const std::uint8_t* line, std::uint16_t count) {
  return count >= NO_CARRIER_LENGTH &&
         SameBytes(line + count - NO_CARRIER_LENGTH, NO_CARRIER, NO_CARRIER_LENGTH);
}

}  // namespace

std::int32_t Engine::OnCommData(const std::uint8_t* bytes, std::uint32_t count) {
  const std::uint32_t chunkLength = count & LOW16_MASK;
  std::uint8_t line[MODEM_LINE_MAX];
  std::uint16_t lineCount = 0;
  // The start byte of the frame being assembled, if this call saw it. Its serial tells it from
  // a frame that a nested call of the host's began meanwhile.
  bool startSeen = false;
  std::uint32_t frameStart = 0;
  std::uint32_t startFrame = 0;

  for (std::uint32_t pos = 0; pos < chunkLength; ++pos) {
    if (link_.rxState == RX_IDLE) {
      const std::uint8_t byte = bytes[pos];
      if (byte == FRAME_START) {
        startSeen = true;
        frameStart = pos;
        BeginFrame();
        startFrame = frames_.Current();
      } else if (byte == FRAME_END) {
        if (lineCount != 0) {
          host_.DiagDetail(DIAG_MODEM_TEXT, nullptr, 0, line, lineCount);
          lineCount = 0;
        }
      } else {
        line[lineCount++] = byte;
        if (LineEndsWithNoCarrier(line, lineCount)) {
          TerminateLink(TEXT_NO_CARRIER, TERMINATE_FLAG);
          return RECEIVE_ENDED;
        }
        if (lineCount == MODEM_LINE_MAX) {
          host_.DiagDetail(DIAG_MODEM_TEXT, nullptr, 0, line, MODEM_LINE_MAX);
          lineCount = 0;
        }
      }
      continue;
    }

    const std::uint32_t frame = frames_.Current();
    Completion outcome = Completion::kGoOn;
    if (link_.rxCount < COUNT_LENGTH_LAST) {
      link_.rxBuffer[link_.rxWritePos++] = bytes[pos];
      ++link_.rxCount;
      if (link_.rxCount <= COUNT_CRC_LAST) {
        link_.rxState = RX_CRC;
      } else if (link_.rxCount == COUNT_LENGTH_FIRST) {
        link_.rxState = RX_LENGTH;
      } else {
        link_.rxRemaining = ReadBigEndian16(link_.rxBuffer + OFFSET_LENGTH);
        rxCrc_ = FrameCrc(link_.rxBuffer + OFFSET_LENGTH, CRC_EXTRA);
        if (link_.rxRemaining > MAX_LENGTH_FIELD) {
          SendControl(FRAME_NAK, NAK_TOO_LONG);
          ResetReceiver();
          outcome = Completion::kRewind;
        }
      }
    } else {
      // Inside the body only the remaining count steers anything, so the bytes go in bulk.
      // A length field of 0 still takes one byte.
      std::uint32_t take = link_.rxRemaining != 0 ? link_.rxRemaining : 1;
      if (take > chunkLength - pos) take = chunkLength - pos;
      rxCrc_ = FrameCrcCopy(rxCrc_, link_.rxBuffer + link_.rxWritePos, bytes + pos,
                            static_cast<std::int32_t>(take));
      link_.rxWritePos = static_cast<std::uint16_t>(link_.rxWritePos + take);
      link_.rxCount = static_cast<std::uint16_t>(link_.rxCount + take);
      link_.rxState = RX_BODY;
      if (link_.rxRemaining != 0) {
        link_.rxRemaining = static_cast<std::uint16_t>(link_.rxRemaining - take);
      }
      pos += take - 1;
      if (link_.rxRemaining == 0) outcome = CompleteFrame();
    }

    if (outcome == Completion::kDropRest) break;
    // The rewind: scanning resumes right after the rejected frame's start byte, if it came in
    // this call; each rewind resumes later than the one before, so the chunk is finished.
    if (outcome == Completion::kRewind && startSeen && startFrame == frame) pos = frameStart;
  }
  DeliverReceived();
  return RESULT_DONE;
}

void Engine::BeginFrame() {
  link_.rxBuffer[0] = FRAME_START;
  link_.rxWritePos = 1;
  link_.rxCount = 1;
  link_.rxState = RX_START;
  frames_.Begin();
  if (link_.frameTimer != 0) {
    host_.DeleteTimerEvent(link_.frameTimer);
    host_.DiagString(DIAG_NOTE, NOTE_TIMER_RUNNING);
  }
  link_.frameTimer = host_.CreateTimerEvent(HOST_ONE, FRAME_TIMEOUT_MS, 0, callbacks_.onFrameTimer);
}

Engine::Completion Engine::CompleteFrame() {
  link_.rxState = RX_IDLE;
  // In place of the end byte: delivered as the last byte of a DATA block.
  link_.rxBuffer[link_.rxWritePos] = 0;
  // From here on every step calls the host, which may feed a nested chunk that reuses rxBuffer:
  // the frame checked and acted on is a copy that nothing else writes.
  std::uint8_t frame[RX_BUFFER_SIZE];
  CopyBytes(frame, link_.rxBuffer, static_cast<std::size_t>(link_.rxWritePos) + 1);
  if (link_.frameTimer != 0) DeleteFrameTimer();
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
      SendControl(FRAME_NAK, NAK_BAD_CRC);
      ResetReceiver();
      return Completion::kRewind;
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
  SendControl(FRAME_NAK, NAK_FRAME_TIMEOUT);
  ResetReceiver();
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
