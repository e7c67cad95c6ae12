// service_engine.h: the remote service's end of the link, for one connection.
//
// Sans-I/O: bytes come in through OnBytes, time through OnBytes and OnTime, and the bytes to send
// collect in an output buffer that the owner drains with TakeOutput and writes to its channel.
// The owner calls OnTime at NextDeadline. One engine is one connection; nothing is shared, so one
// process runs as many as it likes on one thread.
//
// What the engine does for the module:
//   - answers INIT with FRAME_ACK (the link is up); an INIT in an open link starts it afresh
//     (what was held for the earlier opening is dropped), unless it can be the module's INIT
//     written again on a NAK;
//   - delivers DATA strictly in sequence (frames ahead of a gap wait for it), NAKs a gap once,
//     answers a repeat with an ACK (a NAK would bring the whole window again), and acknowledges
//     cumulatively: the ack byte on every frame, a FRAME_ACK after a few accepted frames or when
//     idle, and in answer to the module's heartbeat, always with its own current transmit
//     number in the seq byte;
//   - sends its own DATA (window 16), keeping the bytes in flight near what the path carries in a
//     round trip (path_model.h), and writes every unacknowledged frame again on a NAK, but not
//     twice for the same frame within a round trip;
//   - asks with a heartbeat when its oldest frame has waited the stall time unacknowledged;
//   - answers FRAME_GAME (payload 1) with FRAME_LINK_CONTROL 1 and RETURN_FRAME with subcode 2;
//   - ends the connection on a reflection (a frame of its own direction) or a silent client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/vocabulary.h"
#include "service/fallible_storage.h"
#include "service/frame_type_counts.h"
#include "service/path_model.h"
#include "service/service_constants.h"
#include "service/service_frame.h"

namespace t7::service {

enum class ServiceState : std::uint8_t {
  kAwaitingInit,  // connected, no INIT yet
  kUp,            // INIT acknowledged (or the link restored after a game)
  kInGame,        // the line released for a game; waiting for RETURN_FRAME
  kClosed,        // given up or ended; the owner closes the channel
};

enum class CloseReason : std::uint8_t {
  kNone,
  kReflection,    // a frame of the service's own direction came back
  kClientSilent,  // nothing valid from the client within the limit
  kRequested,     // the owner ended it
  kNoMemory,      // the engine's storage could not grow
};

const char* StateName(ServiceState state);
const char* CloseReasonText(CloseReason reason);

struct ServiceConfig {
  std::uint16_t ackEvery = DEFAULT_ACK_EVERY;  // accepted DATA frames before a FRAME_ACK
  Millis ackDelayMs = DEFAULT_ACK_DELAY_MS;    // FRAME_ACK when nothing else carried the ack
  // No progress this long (for frames in flight: since the oldest was last written): NAK
  // again, or a heartbeat.
  Millis stallProbeMs = DEFAULT_STALL_PROBE_MS;
  // Nothing heard while up: heartbeat. NO_LIMIT: none, and an idle link wakes nothing: the
  // silent limit counts only while the service awaits an answer (DATA of its own in flight, a
  // NAK of its own), from when it began to (a dead peer is the transport's to find).
  Millis idleProbeMs = DEFAULT_IDLE_PROBE_MS;
  Millis silentLimitMs = DEFAULT_SILENT_LIMIT_MS;    // nothing heard: give up (NO_LIMIT: never)
  Millis gameLimitMs = NO_LIMIT;                     // in a game this long: give up
  Millis frameTimeoutMs = DEFAULT_FRAME_TIMEOUT_MS;  // partial frame: NAK_FRAME_TIMEOUT
};

// ServiceCounters: what the engine saw and did, counted where it happens.
struct ServiceCounters {
  FrameTypeCounts framesIn;   // valid module frames by type code
  FrameTypeCounts framesOut;  // frames written by type code
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t blocksDelivered = 0;  // in-sequence DATA handed to the application
  std::uint64_t blocksSent = 0;       // DATA frames written for the first time
  std::uint64_t blocksAcked = 0;      // DATA frames released by the module's acknowledgement
  std::uint64_t blocksRequeued = 0;   // unacknowledged when the module reset (game, INIT)
  std::uint64_t blocksAbandoned = 0;  // held for a link that its client opened afresh
  std::uint64_t framesRetransmitted = 0;
  std::uint64_t resends = 0;      // resends of the window started by a NAK
  std::uint64_t naksCovered = 0;  // NAKs that a resend under way already answers
  std::uint64_t rttSamples = 0;   // round trips measured
  std::array<std::uint64_t, NAK_CODE_SLOTS> naksSent{};      // by reason
  std::array<std::uint64_t, NAK_CODE_SLOTS> naksReceived{};  // by reason (0: none given)
  std::uint64_t crcFailures = 0;
  std::uint64_t tooLong = 0;
  std::uint64_t frameTimeouts = 0;
  std::uint64_t framesUnchecked = 0;  // passed over: the client's bytes overspent their credit
  std::uint64_t blocksNotTaken = 0;   // new DATA after StopTaking, neither taken nor acknowledged
  std::uint64_t outOfSequence = 0;    // DATA out of sequence: a gap or a repeat
  std::uint64_t framesHeld = 0;       // DATA ahead of a gap, kept until the gap filled
  std::uint64_t staleAcks = 0;        // ack bytes that released nothing and named no frame
  std::uint64_t reflections = 0;
  std::uint64_t returnFrames = 0;
  std::uint64_t unexpected = 0;  // valid frames of a type the service does not act on
  std::uint64_t probes = 0;      // heartbeats the service sent on its own
  std::uint64_t textBytes = 0;   // bytes outside frames
};

class ServiceEngine;

// ServiceApp: what runs on top of the link (echo, sink, source). Called synchronously from the
// engine; it may Submit from inside any call.
class ServiceApp {
 public:
  virtual ~ServiceApp() = default;
  virtual void OnLinkUp(ServiceEngine&) {}
  // A block in sequence: the DATA payload, token (first two bytes, low byte first) included.
  virtual void OnBlock(ServiceEngine&, std::span<const std::uint8_t>) {}
  virtual void OnAcked(ServiceEngine&, std::size_t) {}
  virtual void OnGameLeft(ServiceEngine&) {}
  virtual void OnGameReturned(ServiceEngine&) {}
  virtual void OnClosed(ServiceEngine&, CloseReason) {}
  // OnQuiet: the link has become Quiet (everything it held is acknowledged and no
  // acknowledgement is owed); told once, at the end of the engine event that made it so
  // (OnBytes, OnTime, OnWritable), and again only after the link has been busy since. An
  // application that waits for the link to carry what it has (to end, say) waits for this.
  virtual void OnQuiet(ServiceEngine&) {}
};

class ServiceEngine {
 public:
  ServiceEngine(const ServiceConfig& config, Millis now, ServiceApp* app = nullptr);

  void SetApp(ServiceApp* app) { app_ = app; }
  void OnBytes(const std::uint8_t* bytes, std::size_t count, Millis now);
  void OnTime(Millis now);
  // Submit: queues one DATA payload (token first). False when it is too long, the engine is
  // closed, or (closing it) no memory is left. It goes out when the link is up and the window
  // has room.
  bool Submit(std::span<const std::uint8_t> payload);
  // SetSendRoom: bytes of DATA the owner's channel takes now without queueing them (none: no
  // limit). DATA frames are built only when they can leave at once, so that they carry the ack
  // byte of the moment and acknowledgements do not wait behind a full transmit buffer. Control
  // frames are never held.
  void SetSendRoom(std::optional<std::size_t> bytes) { sendRoom_ = bytes; }
  // AdvanceTo: the owner's time, before it changes the engine outside the engine's own events
  // (blocks submitted from elsewhere), so that what they start is timed from now.
  void AdvanceTo(Millis now);
  // WantsToSend: DATA waits and the window has room: call OnWritable when the channel has room.
  bool WantsToSend() const;
  void OnWritable(Millis now);
  void Close(CloseReason reason);
  // StopTaking: no new block of the module's is taken from now on (the service is stopping):
  // one not taken is not acknowledged either, so the module keeps it, and a link whose own
  // blocks are acknowledged becomes Quiet however fast its client sends. Repeats of blocks
  // taken are still answered, and the module's acknowledgements still release ours.
  void StopTaking();
  // HoldTaking: while held, new blocks are passed over as after StopTaking (the module keeps
  // them, as on a slow line), and its acknowledgements still release ours, so what the link
  // holds for its client drains; released, blocks are taken again (unless stopped for good).
  void HoldTaking(bool hold);
  bool takingHeld() const { return takingHeld_; }

  // NextDeadline: when OnTime must be called next; none while closed.
  std::optional<Millis> NextDeadline() const;
  // TakeOutput: the bytes written since the last call, in order (the room goes with them).
  std::vector<std::uint8_t> TakeOutput() {
    std::vector<std::uint8_t> out(output_.begin(), output_.end());
    output_.Release();
    return out;
  }
  bool HasOutput() const { return !output_.empty(); }
  // Output, then ClearOutput: the same without a new buffer each time: the room stays for the
  // next frames.
  std::span<const std::uint8_t> Output() const { return output_; }
  void ClearOutput() { output_.Clear(); }
  // ReleaseWhenQuiet: a link with nothing to do gives back the room of its receive and output
  // buffers and of its drained queues (an idle link then holds none; a busy one keeps them, and
  // allocates nothing per frame for them).
  void ReleaseWhenQuiet();
  // RoomHeld: the bytes of storage the engine keeps for its buffers and queues, beyond the
  // payloads they hold (what an idle link costs besides the engine itself).
  std::size_t RoomHeld() const;

  ServiceState state() const { return state_; }
  CloseReason closeReason() const { return closeReason_; }
  const ServiceCounters& counters() const { return counters_; }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t inFlight() const { return inFlight_.size(); }
  // Payload bytes the engine holds for the client: waiting and in flight.
  std::size_t bytesHeld() const { return bytesHeld_; }
  const RoundTrip& roundTrip() const { return rtt_; }
  // PathWindow: the bytes let be in flight now (none: only the window of 16 frames).
  std::optional<std::size_t> pathWindow() const { return path_.Window(rtt_); }
  // Quiet: nothing waits, nothing is in flight and no acknowledgement is owed.
  bool Quiet() const;
  // The payload of the last INIT that opened the link (the client's record).
  std::span<const std::uint8_t> initRecord() const { return initRecord_; }

 private:
  struct Outgoing {
    Bytes payload;
    std::int64_t number;                // absolute DATA number since the last reset
    Millis sentAt = 0;                  // last written
    std::uint64_t deliveredAtSend = 0;  // the path's delivered bytes when first written
    bool resent = false;                // written more than once: no round trip sample
  };

  void Scan();
  void HandleFrame(std::span<const std::uint8_t> frame);
  void HandleInit(std::span<const std::uint8_t> payload);
  void HandleData(std::uint8_t seq, std::uint8_t ack, std::span<const std::uint8_t> payload);
  void HandleAck(std::uint8_t seq, std::uint8_t ack);
  void HandleNak(std::uint8_t ack, std::span<const std::uint8_t> payload);
  void HandleHeartbeat(std::uint8_t seq, std::uint8_t ack);
  void HandleGameLeave();
  void HandleReturn();
  void Reject(ScanKind kind);
  // TellWhenQuiet: the end of an event: OnQuiet, when the link has gone from busy to Quiet.
  void TellWhenQuiet();
  // NoMemory: storage could not grow: the link ends (its state is no longer whole).
  void NoMemory();
  void Remember(bool grown) {
    if (!grown) NoMemory();
  }

  // DropHeld: the blocks waiting and in flight belong to an opening that has ended.
  void DropHeld();
  // PassOverNew: new module DATA is no longer taken, from the last one taken on.
  void PassOverNew();
  void ResetSequences();
  void Pump();
  bool PathAllows(std::size_t payloadBytes) const;
  std::size_t BytesInFlight() const;
  bool ResendUnderWay() const;
  void RetransmitAll();
  std::optional<Millis> ProbeDue() const;
  // The silent limit: whether it counts now, and the silence it counts from.
  bool AwaitsAnswer() const;
  void AwaitAnswer();
  bool SilenceCounts() const;
  Millis SilentFrom() const;
  void Sample(const Outgoing& newest);
  std::optional<std::int64_t> ApplyControlAck(std::uint8_t ack);
  void ApplyDataAck(std::uint8_t ack);
  void NoteAckBarrier(std::uint8_t seq, std::optional<std::int64_t> acked);
  void ReleaseThrough(std::int64_t number);
  void WriteFrame(std::uint8_t type, std::uint8_t seq, std::span<const std::uint8_t> payload);
  void WriteControl(std::uint8_t type);
  void WriteControl(std::uint8_t type, std::uint8_t byte);
  void SendNak(std::uint8_t reason);
  void Probe();
  void NoteAccepted();
  void NoteGap(std::uint8_t seq);
  void Hold(std::uint8_t seq, std::uint8_t ack, std::span<const std::uint8_t> payload);
  void Take(std::uint8_t seq, std::uint8_t ack, std::span<const std::uint8_t> payload);
  void ApplyAckOf(std::int64_t number, std::uint8_t ack);
  std::int64_t AheadOfAwaited(std::uint8_t seq) const;
  bool Behind(std::uint8_t seq) const;

  ServiceConfig config_;
  ServiceApp* app_;
  ServiceState state_ = ServiceState::kAwaitingInit;
  CloseReason closeReason_ = CloseReason::kNone;
  Millis now_;

  FrameScanner scanner_;
  std::optional<Millis> frameSince_;  // a partial frame has waited since then

  std::uint8_t rxSeq_ = SEQ_INITIAL;  // last DATA accepted in sequence
  bool nakOutstanding_ = false;       // a NAK is out; no other until resolved
  bool nakSinceOpening_ = false;      // a NAK went out since the INIT that opened the link
  bool gapSeen_ = false;              // the module's frames show that one of its DATA is lost
  // Where the last out-of-sequence DATA stood: GAP_NONE, GAP_BEHIND (a repeat of one accepted),
  // or how far ahead of the awaited one (1 and more).
  int lastGap_ = 0;
  std::uint16_t acceptedUnacked_ = 0;    // accepted DATA not yet carried by a written frame
  std::optional<Millis> ackDue_;         // FRAME_ACK at this time unless a frame carries it
  bool returnAnswered_ = false;          // RETURN_FRAME answered since the last game or INIT
  bool taking_ = true;                   // new module DATA is taken (not stopped, not held)
  bool stopped_ = false;                 // StopTaking: not taken again
  bool takingHeld_ = false;              // HoldTaking: not taken until released
  std::int64_t lastAckRead_ = ABS_NONE;  // after StopTaking: the last DATA whose ack was applied

  // The rings take no memory until used, and give it back once drained and quiet
  // (ReleaseWhenQuiet): a link that is idle, or never sends, costs none.
  template <typename T>
  using Queue = Ring<T>;
  Queue<Bytes> waiting_;        // payloads not yet written
  Queue<Outgoing> inFlight_;    // written, not acknowledged, oldest first
  std::size_t resendNext_ = 0;  // in-flight frames from this index on wait to be written again
  bool resendPass_ = false;     // a NAK's resend is under way: a heartbeat follows its last frame
  std::int64_t resendFirst_ = ABS_NONE;   // the first frame of the last resend
  std::int64_t txNumber_ = ABS_NONE;      // absolute number of the last DATA written
  std::int64_t ackedNumber_ = ABS_NONE;   // everything up to this is acknowledged
  std::int64_t dataAckFloor_ = ABS_NONE;  // least the module's next DATA ack byte can mean
  std::int64_t rxNumber_ = ABS_NONE;      // absolute number of the last module DATA accepted
  // A module FRAME_ACK proves that every DATA frame it built until then was written (it sends
  // none while frames wait), so DATA numbered above `after` was built later and its ack byte
  // means at least `floor`.
  struct AckBarrier {
    std::int64_t after;
    std::int64_t floor;
  };
  Queue<AckBarrier> barriers_;
  // Module DATA that came ahead of a missing frame, by absolute number, kept until the gap fills.
  struct Held {
    std::int64_t number;
    std::uint8_t ack;
    Bytes payload;
  };
  Queue<Held> held_;

  Millis lastHeard_;                   // last valid frame from the client (or the connection)
  Millis lastProgress_;                // last acknowledgement progress or in-sequence DATA
  Millis lastProbe_;                   // last heartbeat (or repeated NAK) of the service's own
  std::optional<Millis> probeSentAt_;  // a heartbeat awaiting its answer, for the first sample
  Millis awaitingSince_ = 0;           // when the service began to await an answer

  RoundTrip rtt_;
  PathWindow path_;
  std::size_t bytesHeld_ = 0;

  std::optional<std::size_t> sendRoom_;
  // Busy (a block submitted or taken) since OnQuiet was last told: it is owed once Quiet.
  bool quietOwed_ = false;

  Bytes output_;
  Bytes initRecord_;
  ServiceCounters counters_;
};

}  // namespace t7::service
