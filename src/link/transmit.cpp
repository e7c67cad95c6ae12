// transmit.cpp: everything that puts a frame on the comm channel.
#include "link/bytes.h"
#include "link/frame.h"
#include "link/link.h"

namespace t7 {

std::int32_t Engine::SendData(const std::uint8_t* data, std::uint16_t length, HostCallback onSent,
                              HostCallback onAcked) {
  return TrySendData(data, length, onSent, onAcked) == SendRefusal::kNone ? SEND_ACCEPTED
                                                                          : SEND_REFUSED;
}

SendRefusal Engine::TrySendData(const std::uint8_t* data, std::uint16_t length, HostCallback onSent,
                                HostCallback onAcked) {
  if (link_.linkState == LINK_DOWN) return SendRefusal::kLinkDown;
  if (length > MAX_DATA_PAYLOAD) return SendRefusal::kTooLong;
  // A host that names no block but a length has nothing to send.
  if (data == nullptr && length != 0) return SendRefusal::kNoData;
  // pendingQueue's count is 16 bits: one more frame would wrap it.
  if (link_.pendingQueue.count == PENDING_MAX) return SendRefusal::kQueueFull;
  // A post of onSent must be recordable, or message 13 could not run it: the entry is held from
  // here, before txSeq moves, until the frame is placed.
  if (onSent != nullptr && !posted_.Hold(onSent)) return SendRefusal::kCallbacksFull;
  const SendRefusal placed = SendFramed(FRAME_DATA, true, data, length, onSent, onAcked);
  if (onSent != nullptr) posted_.Release(onSent);
  return placed;
}

SendRefusal Engine::SendFramed(std::uint8_t type, bool advance, const std::uint8_t* payload,
                               std::uint16_t length, HostCallback onSent, HostCallback onAcked) {
  if (advance) link_.txSeq = NextSeq(static_cast<std::uint8_t>(link_.txSeq));
  std::uint8_t frame[TX_BUFFER_SIZE];
  BuildFrame(frame, type, static_cast<std::uint8_t>(link_.txSeq),
             static_cast<std::uint8_t>(link_.rxSeq), payload, length);
  return QueueFrame(frame, onSent, onAcked);
}

SendRefusal Engine::QueueFrame(const std::uint8_t* frame, HostCallback onSent,
                               HostCallback onAcked) {
  // A frame that a host call sends while this one is being placed (inside its allocation or its
  // immediate write) was built later: it waits in pendingQueue behind this one, so that frames
  // first go out in the order in which they were built.
  const bool outermost = placing_ == 0;
  const ElementRef before = ElementRef::Tail(link_.pendingQueue);
  ++placing_;
  QueuedFrame* element = MakeQueuedFrame(frame);
  if (element == nullptr) {
    --placing_;
    return SendRefusal::kNoMemory;
  }
  element->onSent = onSent;
  element->onAcked = onAcked;
  const bool nothingWaited = before.IsNull() || QueueCount(link_.pendingQueue) == 0;
  if (outermost && QueueCount(link_.inFlightQueue) < WINDOW_SIZE && nothingWaited) {
    // The element is in no queue yet, so nothing that the write calls can release it.
    const std::int32_t written = WriteFrame(element->bytes, element->length);
    --placing_;
    if (!written) {
      FreeElement(element);
      return SendRefusal::kWriteFailed;
    }
    AppendToQueue(link_.inFlightQueue, element);
    if (onSent != nullptr) PostRunCallback(onSent);
    if (QueueCount(link_.pendingQueue) != 0) FlushPending();  // only frames sent meanwhile wait
    return SendRefusal::kNone;
  }
  --placing_;
  AppendToQueue(link_.pendingQueue, element);
  PlaceBehind(link_.pendingQueue, element, before);
  return SendRefusal::kNone;
}

std::int32_t Engine::FlushPending() {
  std::int32_t result = RESULT_FAILED;
  while (QueueCount(link_.inFlightQueue) < WINDOW_SIZE && link_.pendingQueue.head != nullptr) {
    QueuedFrame* element = link_.pendingQueue.head;
    const ElementRef written = ElementRef::To(element);
    // The write's host calls may release the element, so the host is handed a copy.
    std::uint8_t frame[TX_BUFFER_SIZE];
    const std::uint16_t length = element->length;
    CopyBytes(frame, element->bytes, length);
    if (!WriteFrame(frame, length)) break;
    if (!written.IsHead(link_.pendingQueue)) continue;
    MoveToQueue(&link_.pendingQueue, &link_.inFlightQueue, element);
    if (element->onSent != nullptr) element->onSent();
    result = RESULT_DONE;
  }
  return result;
}

void Engine::RetransmitAll() {
  QueuedFrame* element = link_.inFlightQueue.head;
  while (element != nullptr) {
    const ElementRef written = ElementRef::To(element);
    std::uint8_t frame[TX_BUFFER_SIZE];
    const std::uint16_t length = element->length;
    CopyBytes(frame, element->bytes, length);
    if (WriteFrame(frame, length) == RESULT_DONE && TypeCode(frame[OFFSET_TYPE]) == FRAME_DATA) {
      ++counts_.retransmissions;
    }
    // A write that ended the link, or a host call that reset it, emptied the queue.
    if (written.Find(link_.inFlightQueue) == nullptr) return;
    element = element->next;
  }
}

std::int32_t Engine::SendControl(std::uint8_t type, std::uint8_t byte) {
  switch (type) {
    case FRAME_ACK:
      // Waiting frames carry the acknowledgement instead, even when the window lets none go.
      if (QueueCount(link_.pendingQueue) != 0) return FlushPending();
      break;
    case FRAME_NAK:
      if (link_.nakOutstanding) return RESULT_DONE;
      link_.nakOutstanding = 1;  // before the write: it stays set if the write fails
      break;
    case FRAME_HEARTBEAT: {
      const std::uint16_t misses = link_.heartbeatMisses;
      link_.heartbeatMisses = static_cast<std::uint16_t>(misses + 1);
      if (misses > HEARTBEAT_MISS_LIMIT) {
        TerminateLink(TEXT_HOST_SILENT, TERMINATE_FLAG);
        return RESULT_FAILED;
      }
      if (QueueCount(link_.pendingQueue) != 0 && FlushPending() == RESULT_DONE) return RESULT_DONE;
      break;
    }
    default:
      break;
  }
  std::uint8_t frame[TX_BUFFER_SIZE];
  BuildFrame(frame, type, static_cast<std::uint8_t>(link_.txSeq),
             static_cast<std::uint8_t>(link_.rxSeq), &byte, byte != 0 ? 1 : 0);
  const std::int32_t written = WriteFrame(frame, static_cast<std::uint16_t>(FrameLength(frame)));
  if (written == RESULT_DONE && type == FRAME_NAK && byte < NAK_CODE_SLOTS)
    ++counts_.naksSent[byte];
  return written;
}

std::int32_t Engine::WriteFrame(const std::uint8_t* frame, std::uint16_t length) {
  link_.acksDue = ACK_EVERY;
  LogFrame(DIAG_FRAME_SENT, frame, length);
  const std::uint8_t type = TypeCode(frame[OFFSET_TYPE]);
  if ((type == FRAME_DATA || type == FRAME_INIT) && link_.responseCountdown == COUNTDOWN_OFF) {
    link_.responseCountdown = RESPONSE_TICKS;
  }
  NoteActivity();
  if ((host_.Write_Comm(link_.commHandle, frame, length) & LOW16_MASK) != 0) {
    FrameCount& sent = counts_.sent[type];
    ++sent.frames;
    sent.bytes += length;
    return RESULT_DONE;
  }
  if (link_.commHandle != 0) TerminateLink(TEXT_WRITE_FAILED, TERMINATE_FLAG);
  return RESULT_FAILED;
}

void Engine::NoteActivity() {
  const std::uint32_t now = host_.GetTickCount();
  if (link_.activityDue > now) return;
  NotifyActivity();
  // After the call returns: a notice handler that re-enters still sees the old time.
  link_.activityDue = now + ACTIVITY_INTERVAL_MS;  // unsigned: wraps modulo 2^32
}

}  // namespace t7
