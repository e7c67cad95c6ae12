// link.h: the link record, its frame queues, and the engine that runs one link.
//
// The engine's functions are spread over one file per concern; this header lists every one under
// the name of the file that holds it:
//   link.cpp      Engine, ~Engine, Status, HostContext, SetInitFlags,
//                 ClearInitFlags, ReplaceInitFlags; ResetLink, StopLink, TerminateLink,
//                 DropChannel; MakeQueuedFrame, AppendToQueue, RemoveFromQueue, MoveToQueue,
//                 MoveInFront, PlaceBehind, ReleaseQueue, ReleaseReceived, FreeElement, LogFrame;
//                 ElementRef::To, IsHead, Find, IsRightBefore
//   transmit.cpp  SendData, TrySendData, SendFramed, QueueFrame, FlushPending, RetransmitAll,
//                 SendControl, WriteFrame, NoteActivity
//   dispatch.cpp  DispatchFrame, HandleDataFrame, HandleAckFrame, ReleaseAnsweredInit,
//                 HandleLinkControl, ProcessAck, CheckSeq, QueueReceivedAfter, DeliverReceived
//   receiver.cpp  OnCommData, TakeText, TakeHeaderByte, TakeBody, BeginFrame, CompleteFrame,
//                 RejectFrame, OnFrameTimer, ResetReceiver, FindNoCarrier
//   control.cpp   StartLink, AskChannel, TakeChannel, IsOpening, SendInit, OnTick, OnFatalError,
//                 EnterGame, ResumeLink
//   upcalls.cpp   every message the engine sends or posts to its host, one function each:
//                 AnnounceLinkUp, AnnounceLinkStopped, AnnounceLineRelease,
//                 AnnounceLinkRestored, AnnounceLimits, TellLineReleased, AskCommHandle,
//                 AskConnectionKind, AskLineSpeed, AskResume, Alert, NotifyActivity,
//                 PostRunCallback, DeliverBlock
//   timers.cpp    the two timers' create and delete: CreateTickTimer, DeleteTickTimer,
//                 StartFrameTimer, DeleteFrameTimer
//   posted_callbacks.cpp  PostedCallbacks: Hold, Release, Add, Take, Clear, Outstanding
// frame.h holds the stateless frame operations, bytes.h the byte copies, link_counts.h the
// counters the engine keeps of what it sends and receives.
//
// Re-entry: see "The law of re-entry" below; every site keeps it through ElementRef and
// Generation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_services.h"
#include "link/constants.h"
#include "link/link_counts.h"
#include "link/posted_callbacks.h"

namespace t7 {

// QueuedFrame: one element with its own copy of one whole frame, in a single tagged block.
struct QueuedFrame {
  QueuedFrame* next;
  QueuedFrame* prev;
  HostCallback onAcked;   // called when the service acknowledges the frame
  HostCallback onSent;    // called once the frame has first been written
  std::uint16_t length;   // frame bytes held
  std::uint32_t serial;   // identity of this element, unique for the engine's life
  std::uint8_t bytes[1];  // length of them, from the 'Z' on; the block holds all
};

// FrameQueue: a doubly linked queue. head and tail are null exactly when count is 0.
struct FrameQueue {
  QueuedFrame* head;
  QueuedFrame* tail;
  std::uint16_t count;
};

// The law of re-entry. Every host call and every sender's callback may come back into the
// engine and stop, reset or reopen the link, which releases queue elements, begins another frame
// or makes another opening. So whatever is held across such a call is held by identity, and
// looked up again after it:
//   - a queue element as an ElementRef (its address and its serial, which a new element at the
//     same address does not share), used again only through IsHead, Find or IsRightBefore;
//   - the frame being received, the opening and the frame timer as a Generation stamp, taken
//     before the call and compared after it.

// ElementRef: one queue element known by its identity; null refers to none.
struct ElementRef {
  QueuedFrame* element = nullptr;
  std::uint32_t serial = 0;

  static ElementRef To(QueuedFrame* element);
  static ElementRef Tail(const FrameQueue& queue) { return To(queue.tail); }
  bool IsNull() const { return element == nullptr; }
  // IsHead: the element is still the head of queue.
  bool IsHead(const FrameQueue& queue) const;
  // Find: the element, if it is still linked in queue; else null.
  QueuedFrame* Find(const FrameQueue& queue) const;
  // IsRightBefore: the element is linked right in front of other (null: other is a head).
  bool IsRightBefore(const QueuedFrame* other) const;
};

// Generation: names the current one of a thing that a call back into the engine may replace.
// Begin starts a new one and returns its stamp; IsCurrent tells whether a stamp still names it.
class Generation {
 public:
  std::uint32_t Begin() { return ++current_; }
  std::uint32_t Current() const { return current_; }
  bool IsCurrent(std::uint32_t stamp) const { return stamp == current_; }

 private:
  std::uint32_t current_ = 0;
};

// Link: the record of the one link, as the host and its tools know it. Zero at load; ResetLink
// gives the starting values. The engine keeps beside it only what the record has no field for:
// the host record, the result cell, the generations of elements, frames and openings, the nesting
// counters of placing and delivery, the CRC of the frame being received, the posted callbacks.
struct Link {
  std::uint32_t commHandle;        // channel from ID_COMM; 0 while none is held
  std::uint16_t linkState;         // LINK_DOWN, LINK_UP, LINK_RETURNING, LINK_IN_GAME
  std::uint32_t tickTimer;         // supervision timer; deleted only where commHandle goes to 0
  std::uint32_t txSeq;             // last sequence number given to a DATA frame
  std::uint32_t rxSeq;             // last in-order DATA frame accepted
  std::uint16_t heartbeatMisses;   // heartbeat requests since a valid frame in LINK_UP
  std::uint32_t nakOutstanding;    // 1 while a NAK is sent and not yet resolved
  std::uint16_t acksDue;           // in-order DATA frames still to accept before an ACK
  std::uint16_t lastAck;           // acknowledge byte ProcessAck last acted on
  std::int32_t responseCountdown;  // ticks before the link is given up; -1: none runs
  std::uint32_t activityDue;       // earliest GetTickCount time of the next activity notice
  std::uint16_t rxState;           // receiver state
  std::uint8_t rxBuffer[RX_BUFFER_SIZE];  // the frame being received, from its 'Z' on
  std::uint16_t rxWritePos;               // where the next byte of the frame is stored
  std::uint16_t rxCount;                  // bytes of the current frame received so far
  std::uint16_t rxRemaining;              // bytes still expected after the length field
  std::uint16_t initFlags;                // flags word that SendInit writes into the INIT record
  FrameQueue pendingQueue;                // built frames waiting for room in the window
  FrameQueue inFlightQueue;               // written frames not yet acknowledged
  FrameQueue receivedQueue;               // in-order DATA frames waiting for delivery
  std::uint32_t frameTimer;               // timer of the frame being received; 0 while none runs
  std::uint32_t delivering;               // 1 while DeliverReceived hands frames to the host
};

// LinkEvent: what changes linkState. Each has one row in LINK_TRANSITIONS.
enum class LinkEvent : std::uint8_t {
  kReset,         // ResetLink: a start, leaving for a game, a return
  kStop,          // StopLink: the host's stop, ToolEnd, the end of the link
  kFirstAck,      // the service's first ACK answers INIT
  kLineRelease,   // LINK_CONTROL 1: the service lets the line go
  kLinkRestore,   // LINK_CONTROL 2: the service takes the returned link up again
  kLeaveForGame,  // EnterGame, after its reset: GAME is sent
  kReturn,        // ResumeLink, after its reset: the channel taken, the return frame written
};

inline constexpr std::uint16_t ANY_LINK_STATE = 0xFFFF;  // from: a change made in every state

// LinkTransition: one change of linkState: from, event, to, and the function where it is made.
struct LinkTransition {
  std::uint16_t from;
  LinkEvent event;
  std::uint16_t to;
  const char* where;
};

// LINK_TRANSITIONS: every change of linkState. Engine::ChangeState is its one writer and takes
// the new state from here, where it is compiled: the table itself is not stored in the module.
inline constexpr LinkTransition LINK_TRANSITIONS[] = {
    {ANY_LINK_STATE, LinkEvent::kReset, LINK_DOWN, "ResetLink"},
    {ANY_LINK_STATE, LinkEvent::kStop, LINK_DOWN, "StopLink"},
    {LINK_DOWN, LinkEvent::kFirstAck, LINK_UP, "HandleAckFrame"},
    {ANY_LINK_STATE, LinkEvent::kLineRelease, LINK_DOWN, "HandleLinkControl"},
    {ANY_LINK_STATE, LinkEvent::kLinkRestore, LINK_UP, "HandleLinkControl"},
    {LINK_DOWN, LinkEvent::kLeaveForGame, LINK_IN_GAME, "EnterGame"},
    {LINK_DOWN, LinkEvent::kReturn, LINK_RETURNING, "ResumeLink"},
};

// TransitionOf: the row of event (every event has one).
constexpr const LinkTransition& TransitionOf(LinkEvent event) {
  for (const LinkTransition& transition : LINK_TRANSITIONS) {
    if (transition.event == event) return transition;
  }
  return LINK_TRANSITIONS[0];
}

constexpr bool EveryEventOnce() {
  std::size_t rows = 0;
  for (const LinkTransition& transition : LINK_TRANSITIONS) {
    if (&TransitionOf(transition.event) != &transition) return false;
    ++rows;
  }
  return rows == static_cast<std::size_t>(LinkEvent::kReturn) + 1;
}
static_assert(EveryEventOnce(), "each event has exactly one row");

// SendRefusal: why SendData refused a block (kNone: it was accepted). The host sees only
// SEND_ACCEPTED or SEND_REFUSED; the reason is for the engine's own callers, such as the library.
// The checks run in the order listed, before anything is numbered or built.
enum class SendRefusal : std::uint8_t {
  kNone,           // accepted: the frame was written or waits in pendingQueue
  kLinkDown,       // linkState is LINK_DOWN
  kTooLong,        // more than MAX_DATA_PAYLOAD bytes
  kNoData,         // a length without a block
  kQueueFull,      // pendingQueue holds PENDING_MAX frames
  kCallbacksFull,  // no room to record another onSent callback
  kNoMemory,       // the host's allocator gave no block for the frame
  kWriteFailed,    // the channel refused the frame (which ended the link)
};

// LinkStatus: what a host may show of the link, as a copy that cannot change it.
struct LinkStatus {
  std::uint16_t linkState;   // LINK_DOWN, LINK_UP, LINK_RETURNING, LINK_IN_GAME
  std::uint32_t commHandle;  // the channel held; 0 while none is
  std::uint16_t inFlight;    // frames written and not yet acknowledged
  std::uint16_t waiting;     // frames waiting for room in the window
  std::uint16_t received;    // received blocks waiting for delivery
};

// The plain functions that the engine hands to the host as callbacks. Whoever owns the engine
// supplies them; each forwards to this engine's operation of the same name.
struct EngineCallbacks {
  CommDataCallback onCommData;
  FatalErrorCallback onFatalError;
  TimerCallback onTick;
  TimerCallback onFrameTimer;
};

class Engine {
 public:
  Engine(HostServices& host, const EngineCallbacks& callbacks);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Status: the link as a host may show it.
  LinkStatus Status() const;
  // Counts: what the engine has sent and received since it was made.
  const LinkCounts& Counts() const { return counts_; }
  // link: the whole record, for the engine's own tests and checkers; hosts read Status.
  Link& link() { return link_; }
  const Link& link() const { return link_; }
  HostServices& host() { return host_; }

  // The host record that ToolInit received: its second word is DiagFormat's context, read at
  // each call. Null means a context of 0.
  void SetHostRecord(const HostWord* record) { hostRecord_ = record; }
  std::uint32_t HostContext() const;

  // Message 13 runs only a callback that the engine posted and that has not run yet.
  bool TakePostedCallback(HostCallback callback) { return posted_.Take(callback); }
  void ForgetPostedCallbacks() { posted_.Clear(); }
  const PostedCallbacks& posted() const { return posted_; }

  // link.cpp
  // ChangeState: the one writer of linkState: the state that LINK_TRANSITIONS gives for E.
  template <LinkEvent E>
  void ChangeState() {
    constexpr std::uint16_t to = TransitionOf(E).to;
    link_.linkState = to;
  }
  // The flags word that SendInit writes into the INIT record: bits set, bits cleared (messages
  // 11 and 12), or the whole word replaced.
  void SetInitFlags(std::uint16_t bits);
  void ClearInitFlags(std::uint16_t bits);
  void ReplaceInitFlags(std::uint16_t flags);
  void ResetLink();
  std::int32_t StopLink(bool notify);
  std::int32_t TerminateLink(const char* text, std::uint32_t flag);
  QueuedFrame* MakeQueuedFrame(const std::uint8_t* frame);
  std::int32_t AppendToQueue(FrameQueue& queue, QueuedFrame* element);
  std::int32_t RemoveFromQueue(FrameQueue& queue, QueuedFrame* element, bool release);
  std::int32_t MoveToQueue(FrameQueue* from, FrameQueue* to, QueuedFrame* element);
  void ReleaseQueue(FrameQueue& queue);
  static std::uint16_t QueueCount(const FrameQueue& queue) { return queue.count; }
  // ReleaseReceived: ToolEnd's last step; nothing outlives the module unless a delivery runs.
  void ReleaseReceived();

  // transmit.cpp
  // SendData: SEND_ACCEPTED when TrySendData accepts the block, else SEND_REFUSED.
  std::int32_t SendData(const std::uint8_t* data, std::uint16_t length, HostCallback onSent,
                        HostCallback onAcked);
  // TrySendData: SendData with the reason of a refusal (same checks, same host calls).
  SendRefusal TrySendData(const std::uint8_t* data, std::uint16_t length, HostCallback onSent,
                          HostCallback onAcked);
  // SendFramed, QueueFrame: kNone when the frame was written or queued; kNoMemory or
  // kWriteFailed when not.
  SendRefusal SendFramed(std::uint8_t type, bool advance, const std::uint8_t* payload,
                         std::uint16_t length, HostCallback onSent, HostCallback onAcked);
  SendRefusal QueueFrame(const std::uint8_t* frame, HostCallback onSent, HostCallback onAcked);
  std::int32_t FlushPending();
  void RetransmitAll();
  std::int32_t SendControl(std::uint8_t type, std::uint8_t byte);
  std::int32_t WriteFrame(const std::uint8_t* frame, std::uint16_t length);
  void NoteActivity();

  // dispatch.cpp
  void DispatchFrame(const std::uint8_t* frame);
  void ProcessAck(std::uint8_t ack);
  bool CheckSeq(std::uint8_t seq, bool useNext, bool update);
  void DeliverReceived();

  // receiver.cpp
  std::int32_t OnCommData(const std::uint8_t* bytes, std::uint32_t count);
  // OnFrameTimer: the frame timer expired. A late event (the timer deleted meanwhile) does
  // nothing while no frame is being received.
  void OnFrameTimer();
  void ResetReceiver();
  static std::int32_t FindNoCarrier(const std::uint8_t* bytes, std::uint16_t count);

  // control.cpp
  std::int32_t StartLink();
  std::int32_t SendInit();
  // OnTick: the host's two timer values are passed on but not relied on: hosts differ in which
  // of them, if either, carries the timer's context. A late event does nothing once no channel
  // is held; one from before a reopening counts as the new link's own.
  void OnTick(HostWord first, HostWord second);
  std::int32_t OnFatalError(const char* text);
  std::int32_t EnterGame();
  std::int32_t ResumeLink();

  // upcalls.cpp (AnnounceLimits answers the host's notification 3 from the entry points)
  void AnnounceLimits();

 private:
  // upcalls.cpp: one function per message to the host, in the words of the event.
  void AnnounceLinkUp();
  void AnnounceLinkStopped();
  void AnnounceLineRelease();
  void AnnounceLinkRestored();
  void TellLineReleased();
  std::uint32_t AskCommHandle();
  std::int32_t AskConnectionKind();
  std::uint32_t AskLineSpeed();
  // AskResume: whether ID_COMM lets the link return (false: it answered RESUME_REFUSED).
  bool AskResume();
  std::int32_t Alert(const char* text, std::uint32_t flag);
  void NotifyActivity();
  // PostRunCallback: message 13 to the module itself, recorded first so that it may run.
  void PostRunCallback(HostCallback onSent);
  // DeliverBlock: a received DATA block to the tool that token addresses.
  void DeliverBlock(std::uint32_t token, const std::uint8_t* data, std::uint16_t length);

  // timers.cpp: the supervision tick (one per opening) and the frame timer.
  std::uint32_t CreateTickTimer(std::uint32_t handle);
  void DeleteTickTimer(std::uint32_t timer);
  // StartFrameTimer: a new frame timer, the one still running deleted first with a note.
  void StartFrameTimer();
  void DeleteFrameTimer();

  void LogFrame(std::uint32_t code, const std::uint8_t* frame, std::uint32_t total);
  // AskChannel: ID_COMM's handle; counts an opening. TakeChannel: installs the callbacks and the
  // tick timer for that opening; false when the link ended or was opened afresh meanwhile.
  std::uint32_t AskChannel();
  bool TakeChannel(std::uint32_t handle, std::uint32_t opening);
  // IsOpening: the link still holds handle from that opening (none ended or began since).
  bool IsOpening(std::uint32_t handle, std::uint32_t opening) const;
  void HandleDataFrame(const std::uint8_t* frame);
  void HandleAckFrame(const std::uint8_t* frame);
  void ReleaseAnsweredInit();
  // QueueReceivedAfter: QueueReceived, the copy placed right behind `before` (the head when it
  // is gone or null).
  bool QueueReceivedAfter(const std::uint8_t* frame, ElementRef before);
  void HandleLinkControl(const std::uint8_t* frame);
  // What the receiver does after a frame is complete or refused.
  enum class Completion { kGoOn, kRewind, kDropRest };
  struct ModemLine;
  struct ChunkScan;
  // The receiver's steps: a byte between frames (false: "NO CARRIER" ended the link), a byte of
  // the CRC or the length field, the body bytes of the chunk that the frame still needs.
  bool TakeText(std::uint8_t byte, ModemLine& line);
  Completion TakeHeaderByte(std::uint8_t byte);
  Completion TakeBody(const std::uint8_t* bytes, std::uint32_t available, std::uint32_t& used);
  void BeginFrame();
  Completion CompleteFrame();
  // RejectFrame: the one way a frame is refused: a NAK with the reason, the receiver reset, and
  // the rewind for OnCommData.
  Completion RejectFrame(std::uint8_t reason);
  void FreeElement(QueuedFrame* element);
  bool DropChannel();
  // MoveInFront: element (in queue) is linked again right in front of next (in queue).
  void MoveInFront(FrameQueue& queue, QueuedFrame* element, QueuedFrame* next);
  // PlaceBehind: element, just appended to queue, is moved right behind `before` (to the head
  // when `before` is gone or null).
  void PlaceBehind(FrameQueue& queue, QueuedFrame* element, ElementRef before);

  HostServices& host_;
  EngineCallbacks callbacks_;
  Link link_{};
  const HostWord* hostRecord_ = nullptr;
  std::int32_t resultCell_ = 0;
  Generation serials_;                // identities of queue elements
  Generation frames_;                 // the frame the receiver assembles
  Generation openings_;               // channels taken, to tell an opening from a nested one
  std::uint32_t placing_ = 0;         // QueueFrame is allocating or writing a new frame
  std::uint32_t holdDeliveries_ = 0;  // a DATA frame is between acceptance and its queueing
  std::uint16_t rxCrc_ = 0;           // CRC of the frame being received, as far as it came
  PostedCallbacks posted_;            // onSent callbacks posted as message 13 and not yet run
  LinkCounts counts_{};               // frames sent and received, retransmissions, NAKs
};

}  // namespace t7
