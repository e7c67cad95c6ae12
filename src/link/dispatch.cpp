// dispatch.cpp: acting on a valid received frame, acknowledgement, and delivery to the host.
#include "link/frame.h"
#include "link/link.h"

namespace t7 {

void Engine::DispatchFrame(const std::uint8_t* frame) {
  const std::uint32_t handle = link_.commHandle;
  const std::uint32_t opening = openings_.Current();
  if (link_.linkState == LINK_UP) ProcessAck(frame[OFFSET_ACK]);
  const std::uint32_t total = FrameLength(frame);
  LogFrame(DIAG_FRAME_RECEIVED, frame, static_cast<std::uint16_t>(total));
  const std::uint8_t type = frame[OFFSET_TYPE];
  FrameCount& received = counts_.received[TypeCode(type)];
  ++received.frames;
  received.bytes += total;
  if (type == FRAME_NAK && total > FRAME_OVERHEAD) ++counts_.naksReceived[frame[OFFSET_PAYLOAD]];
  // An onAcked callback that stopped the link or opened it afresh ended this frame's link: the
  // frame was received and is logged, but it is not acted on.
  if (!IsOpening(handle, opening)) return;
  switch (type) {
    case FRAME_DATA:
      HandleDataFrame(frame);
      return;
    case FRAME_ACK:
      HandleAckFrame(frame);
      return;
    case FRAME_NAK:
      RetransmitAll();
      FlushPending();
      return;
    case FRAME_HEARTBEAT:
      link_.nakOutstanding = 0;
      if (CheckSeq(frame[OFFSET_SEQ], false, true)) SendControl(FRAME_ACK, 0);
      return;
    case FRAME_GAME:
    case FRAME_IGNORED:
      return;
    case FRAME_LINK_CONTROL:
      HandleLinkControl(frame);
      return;
    default: {
      const HostWord args[] = {type};
      host_.DiagFormat(DIAG_FORMAT_KIND, HostContext(), FORMAT_UNEXPECTED_TYPE, 1, args);
      return;
    }
  }
}

void Engine::HandleDataFrame(const std::uint8_t* frame) {
  const std::uint8_t seq = frame[OFFSET_SEQ];
  if (link_.nakOutstanding) {
    // Until the awaited frame arrives, others are dropped without a further word.
    if (!CheckSeq(seq, true, false)) return;
    link_.nakOutstanding = 0;
  }
  if (!CheckSeq(seq, true, true)) return;
  // From acceptance until its copy is queued, a chunk that the host feeds from inside a host call
  // (the forced ACK's, the allocation's) may accept later frames: deliveries wait meanwhile, and
  // this frame is queued in front of them, so that frames reach the host in the order accepted.
  const ElementRef before = ElementRef::Tail(link_.receivedQueue);
  ++holdDeliveries_;
  // rxSeq is already this frame's number, so a forced ACK acknowledges this very frame.
  if (--link_.acksDue == 0) {
    SendControl(FRAME_ACK, 0);
    link_.acksDue = ACK_EVERY;
  }
  QueueReceivedAfter(frame, before);
  --holdDeliveries_;
}

void Engine::HandleAckFrame(const std::uint8_t* frame) {
  if (link_.linkState == LINK_DOWN) {
    ChangeState<LinkEvent::kFirstAck>();
    AnnounceLinkUp();
    ReleaseAnsweredInit();
  } else if (CheckSeq(frame[OFFSET_SEQ], false, true)) {
    link_.nakOutstanding = 0;
  }
  FlushPending();
}

void Engine::ReleaseAnsweredInit() {
  // The service's first ACK answers the INIT frames that opened the link. They carry the same
  // number as the service's first acknowledge byte, so no later ack would release them: left in
  // flight they would keep the countdown running and end an idle link that answers every probe.
  bool released = false;
  while (QueuedFrame* head = link_.inFlightQueue.head) {
    if (TypeCode(head->bytes[OFFSET_TYPE]) != FRAME_INIT) break;
    RemoveFromQueue(link_.inFlightQueue, head, true);
    released = true;
  }
  if (released) {
    link_.responseCountdown = link_.inFlightQueue.count != 0 ? RESPONSE_TICKS : COUNTDOWN_OFF;
  }
}

void Engine::HandleLinkControl(const std::uint8_t* frame) {
  // An empty payload leaves the receiver's zero byte here, which is no subcode.
  switch (frame[OFFSET_PAYLOAD]) {
    case LINK_CONTROL_RELEASE:
      // The state first, as StopLink sets it: a handler that comes back in sees the link down.
      ChangeState<LinkEvent::kLineRelease>();
      host_.SetCommDataCallback(nullptr);
      host_.SetFatalErrorCallback(nullptr);
      DropChannel();
      TellLineReleased();
      AnnounceLineRelease();
      return;
    case LINK_CONTROL_RESTORE:
      ChangeState<LinkEvent::kLinkRestore>();
      AnnounceLinkRestored();
      return;
    default:
      return;
  }
}

void Engine::ProcessAck(std::uint8_t ack) {
  link_.heartbeatMisses = 0;  // every valid frame in LINK_UP proves the service alive
  if (ack == link_.lastAck) return;
  std::uint32_t k = 0;
  bool matched = false;
  for (const QueuedFrame* e = link_.inFlightQueue.head; e != nullptr; e = e->next) {
    ++k;
    if (e->bytes[OFFSET_SEQ] == ack) {
      matched = true;
      break;
    }
  }
  if (matched) {
    for (; k != 0; --k) {
      QueuedFrame* element = link_.inFlightQueue.head;
      if (element == nullptr) break;
      if (element->onAcked != nullptr) {
        const ElementRef acked = ElementRef::To(element);
        element->onAcked();
        // The callback may have stopped or reset the link and released the element.
        if (!acked.IsHead(link_.inFlightQueue)) break;
      }
      // Counted right before the release and no host call between: hosts rely on it.
      if (TypeCode(element->bytes[OFFSET_TYPE]) == FRAME_DATA) ++counts_.dataAcknowledged;
      RemoveFromQueue(link_.inFlightQueue, element, true);
    }
    link_.lastAck = ack;
  }
  link_.responseCountdown = link_.inFlightQueue.count != 0 ? RESPONSE_TICKS : COUNTDOWN_OFF;
}

bool Engine::CheckSeq(std::uint8_t seq, bool useNext, bool update) {
  const auto last = static_cast<std::uint8_t>(link_.rxSeq);
  const std::uint8_t expected = useNext ? NextSeq(last) : last;
  if (seq == expected) {
    if (update) link_.rxSeq = seq;
    return true;
  }
  if (update) SendControl(FRAME_NAK, NAK_OUT_OF_SEQUENCE);
  return false;
}

bool Engine::QueueReceivedAfter(const std::uint8_t* frame, ElementRef before) {
  // Without both token bytes there is nothing to address the block to.
  if (ReadBigEndian16(frame + OFFSET_LENGTH) < MIN_LENGTH_FIELD + TOKEN_BYTES) return false;
  QueuedFrame* element = MakeQueuedFrame(frame);
  if (element == nullptr) return false;
  AppendToQueue(link_.receivedQueue, element);
  PlaceBehind(link_.receivedQueue, element, before);
  NoteActivity();
  return true;
}

void Engine::DeliverReceived() {
  if (link_.delivering || holdDeliveries_ != 0) return;
  link_.delivering = 1;
  // StopLink never touches receivedQueue and ResetLink leaves it while delivering, so the head
  // stays valid across the host's handlers; frames queued meanwhile are delivered after it.
  while (QueuedFrame* element = link_.receivedQueue.head) {
    const std::uint8_t* frame = element->bytes;
    const std::uint16_t length = ReadBigEndian16(frame + OFFSET_LENGTH);
    const std::uint32_t token = ReadToken(frame + OFFSET_PAYLOAD);
    // The data bytes and the zero byte after them, which the length counts.
    const auto dataLength =
        static_cast<std::uint16_t>(length - (MIN_LENGTH_FIELD + TOKEN_BYTES) + 1);
    DeliverBlock(token, frame + OFFSET_DATA, dataLength);
    RemoveFromQueue(link_.receivedQueue, element, true);
  }
  link_.delivering = 0;
}

}  // namespace t7
