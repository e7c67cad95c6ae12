// link.cpp: the link record, its frame queues, and the operations that reset, stop and end it.
#include "link/link.h"

#include <cstddef>

#include "link/bytes.h"
#include "link/frame.h"

namespace t7 {

Engine::Engine(HostServices& host, const EngineCallbacks& callbacks)
    : host_(host), callbacks_(callbacks) {}

// Queue elements are the host's blocks; what is still queued when the engine goes away (a host
// that unloads without ToolEnd) is left to the host, which owns the allocator.
Engine::~Engine() = default;

LinkStatus Engine::Status() const {
  return {link_.linkState, link_.commHandle, link_.inFlightQueue.count, link_.pendingQueue.count,
          link_.receivedQueue.count};
}

std::uint32_t Engine::HostContext() const {
  return hostRecord_ ? static_cast<std::uint32_t>(hostRecord_[HOST_CONTEXT_WORD]) : 0;
}

void Engine::SetInitFlags(std::uint16_t bits) {
  link_.initFlags = static_cast<std::uint16_t>(link_.initFlags | bits);
}

void Engine::ClearInitFlags(std::uint16_t bits) {
  link_.initFlags = static_cast<std::uint16_t>(link_.initFlags & ~bits);
}

void Engine::ReplaceInitFlags(std::uint16_t flags) {
  link_.initFlags = flags;
}

void Engine::ResetLink() {
  ChangeState<LinkEvent::kReset>();
  link_.heartbeatMisses = 0;
  link_.nakOutstanding = 0;
  link_.acksDue = ACK_EVERY;
  link_.rxSeq = SEQ_INITIAL;
  link_.txSeq = SEQ_INITIAL;
  link_.rxState = RX_IDLE;
  link_.rxCount = 0;
  link_.rxRemaining = 0;
  link_.lastAck = SEQ_INITIAL;
  link_.responseCountdown = COUNTDOWN_OFF;
  link_.activityDue = 0;
  // A delivery under way holds its element across its call to the host and releases it itself.
  if (!link_.delivering) ReleaseQueue(link_.receivedQueue);
  ReleaseQueue(link_.pendingQueue);
  ReleaseQueue(link_.inFlightQueue);
  if (link_.frameTimer != 0) DeleteFrameTimer();
}

std::int32_t Engine::StopLink(bool notify) {
  host_.SetCommDataCallback(nullptr);
  host_.SetFatalErrorCallback(nullptr);
  ChangeState<LinkEvent::kStop>();
  if (link_.frameTimer != 0) DeleteFrameTimer();
  if (DropChannel() && notify) AnnounceLinkStopped();
  ReleaseQueue(link_.pendingQueue);
  ReleaseQueue(link_.inFlightQueue);
  return RESULT_DONE;
}

std::int32_t Engine::TerminateLink(const char* text, std::uint32_t flag) {
  host_.DiagString(DIAG_TERMINATION, text);
  StopLink(true);
  return Alert(text, flag);
}

QueuedFrame* Engine::MakeQueuedFrame(const std::uint8_t* frame) {
  const std::uint32_t total = FrameLength(frame);
  const auto size = static_cast<std::uint32_t>(offsetof(QueuedFrame, bytes) + total);
  auto* element = static_cast<QueuedFrame*>(host_.TaggedAlloc(TAG_ALLOC, size, HOST_ZERO));
  if (element == nullptr) return nullptr;
  element->next = nullptr;
  element->prev = nullptr;
  element->onAcked = nullptr;
  element->onSent = nullptr;
  element->length = static_cast<std::uint16_t>(total);
  element->serial = serials_.Begin();
  CopyBytes(element->bytes, frame, total);
  return element;
}

std::int32_t Engine::AppendToQueue(FrameQueue& queue, QueuedFrame* element) {
  if (queue.tail != nullptr) queue.tail->next = element;
  element->prev = queue.tail;
  element->next = nullptr;
  queue.tail = element;
  if (queue.head == nullptr) queue.head = element;
  ++queue.count;
  return RESULT_DONE;
}

std::int32_t Engine::RemoveFromQueue(FrameQueue& queue, QueuedFrame* element, bool release) {
  if (queue.head == nullptr) return RESULT_FAILED;
  if (element == queue.head) {
    queue.head = element->next;
    if (element->next != nullptr) element->next->prev = nullptr;
  } else {
    if (element->prev != nullptr) element->prev->next = element->next;
    if (element->next != nullptr) element->next->prev = element->prev;
  }
  if (element == queue.tail) queue.tail = element->prev;
  element->next = nullptr;
  element->prev = nullptr;
  --queue.count;
  if (release) return host_.TaggedFree(TAG_FREE, element);
  return RESULT_DONE;
}

std::int32_t Engine::MoveToQueue(FrameQueue* from, FrameQueue* to, QueuedFrame* element) {
  if (from == nullptr || to == nullptr || element == nullptr) return RESULT_FAILED;
  RemoveFromQueue(*from, element, false);
  AppendToQueue(*to, element);
  return RESULT_DONE;
}

void Engine::MoveInFront(FrameQueue& queue, QueuedFrame* element, QueuedFrame* next) {
  RemoveFromQueue(queue, element, false);
  element->next = next;
  element->prev = next->prev;
  if (next->prev != nullptr) {
    next->prev->next = element;
  } else {
    queue.head = element;
  }
  next->prev = element;
  ++queue.count;
}

void Engine::PlaceBehind(FrameQueue& queue, QueuedFrame* element, ElementRef before) {
  // As a rule the element, just appended, stands right behind `before` already; only elements
  // that a host call added since then stand between them, and it goes in front of those.
  if (before.IsRightBefore(element)) return;
  const QueuedFrame* found = before.Find(queue);
  QueuedFrame* next = found != nullptr ? found->next : queue.head;
  if (next != element) MoveInFront(queue, element, next);
}

void Engine::ReleaseQueue(FrameQueue& queue) {
  // Head first; each pass looks again, since TaggedFree is a host call.
  while (queue.count != 0 && queue.head != nullptr) RemoveFromQueue(queue, queue.head, true);
}

ElementRef ElementRef::To(QueuedFrame* element) {
  return element != nullptr ? ElementRef{element, element->serial} : ElementRef{};
}

bool ElementRef::IsHead(const FrameQueue& queue) const {
  // Compared by address first: only a linked element may be read.
  return element != nullptr && queue.head == element && element->serial == serial;
}

QueuedFrame* ElementRef::Find(const FrameQueue& queue) const {
  if (element == nullptr) return nullptr;
  for (QueuedFrame* e = queue.head; e != nullptr; e = e->next) {
    if (e == element) return e->serial == serial ? e : nullptr;
  }
  return nullptr;
}

bool ElementRef::IsRightBefore(const QueuedFrame* other) const {
  const QueuedFrame* prev = other->prev;
  return element == nullptr ? prev == nullptr : prev == element && prev->serial == serial;
}

void Engine::ReleaseReceived() {
  if (!link_.delivering) ReleaseQueue(link_.receivedQueue);
}

bool Engine::DropChannel() {
  if (link_.commHandle == 0) return false;
  link_.commHandle = 0;
  // Zero only while an opening has not created its timer yet (a stop from inside the opening).
  if (link_.tickTimer != 0) DeleteTickTimer(link_.tickTimer);
  return true;
}

void Engine::FreeElement(QueuedFrame* element) {
  host_.TaggedFree(TAG_FREE, element);
}

void Engine::LogFrame(std::uint32_t code, const std::uint8_t* frame, std::uint32_t total) {
  // The whole frame but its final byte: a long one as a 10-byte head and the rest.
  if (total > LOG_ONE_BLOCK_MAX) {
    host_.DiagDetail(code, frame, LOG_HEADER_BYTES, frame + LOG_HEADER_BYTES,
                     total - LOG_ONE_BLOCK_MAX);
  } else {
    host_.DiagEvent(code, frame, total - 1);
  }
}

}  // namespace t7
