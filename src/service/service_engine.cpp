// service_engine.cpp: the service's end of the link (see service_engine.h).
//
// Acknowledgement numbers. The service numbers its DATA frames absolutely (0, 1, 2, ... since the
// last reset) and maps them onto the 112 sequence numbers only on the wire, so an ack byte is
// resolved to one absolute number before anything is released:
//   - the module's FRAME_ACK, FRAME_NAK and FRAME_HEARTBEAT are built when they are written, so
//     their ack byte is current and names a frame in the window (at most 16 wide, no ambiguity);
//   - the module's DATA frames carry the ack byte of the moment they were built, which may be long
//     before they are written (its pending queue has no bound). Those bytes only grow, in the
//     order the frames are accepted, so each is resolved to the least number at or above the
//     previous one: that never releases a frame the module has not received, whatever its age.
//     The module writes a FRAME_ACK only when none of its frames waits, so the DATA it builds
//     after one carries at least that FRAME_ACK's number: that keeps the floor from falling
//     behind by a whole cycle while the module sends no DATA (see AckBarrier).
#include "service/service_engine.h"

#include <algorithm>

#include "link/frame.h"

namespace t7::service {
namespace {

// Offset of n within the sequence cycle (SEQ_FIRST has offset 0).
std::int64_t CycleOffset(std::int64_t n) {
  return ((n % SEQ_CYCLE) + SEQ_CYCLE) % SEQ_CYCLE;
}

bool IsDataSeq(std::uint8_t seq) {
  return seq >= SEQ_FIRST && seq <= SEQ_LAST;
}

constexpr int GAP_NONE = 0;
constexpr int GAP_BEHIND = -1;

// Barriers kept at most; the oldest, weakest one goes first.
constexpr std::size_t MAX_ACK_BARRIERS = 64;

std::size_t FrameBytes(std::size_t payloadBytes) {
  return payloadBytes + FRAME_OVERHEAD;
}

}  // namespace

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kAwaitingInit:
      return "awaiting INIT";
    case ServiceState::kUp:
      return "up";
    case ServiceState::kInGame:
      return "in game";
    case ServiceState::kClosed:
      return "closed";
  }
  return "?";
}

const char* CloseReasonText(CloseReason reason) {
  switch (reason) {
    case CloseReason::kNone:
      return "open";
    case CloseReason::kReflection:
      return "reflection detected: the line returns our own frames";
    case CloseReason::kClientSilent:
      return "the client stopped responding: nothing heard within the silent limit";
    case CloseReason::kRequested:
      return "ended by the service";
    case CloseReason::kNoMemory:
      return "out of memory: the service could not keep the link's frames";
  }
  return "?";
}

ServiceEngine::ServiceEngine(const ServiceConfig& config, Millis now, ServiceApp* app)
    : config_(config), app_(app), now_(now), lastHeard_(now), lastProgress_(now), lastProbe_(now) {}

void ServiceEngine::OnBytes(const std::uint8_t* bytes, std::size_t count, Millis now) {
  AdvanceTo(now);
  if (state_ == ServiceState::kClosed) return;
  counters_.bytesIn += count;
  if (!scanner_.Push(bytes, count)) {
    NoMemory();
    return;
  }
  Scan();
  TellWhenQuiet();
}

void ServiceEngine::Scan() {
  ScanResult found;
  while (state_ != ServiceState::kClosed && scanner_.Next(found)) {
    switch (found.kind) {
      case ScanKind::kFrame:
        HandleFrame(found.frame);
        break;
      case ScanKind::kReturnFrame:
        lastHeard_ = now_;
        HandleReturn();
        break;
      case ScanKind::kReflection:
        ++counters_.reflections;
        Close(CloseReason::kReflection);
        break;
      default:
        Reject(found.kind);
        break;
    }
  }
  counters_.textBytes = scanner_.textBytes();
  if (!scanner_.InFrame()) {
    frameSince_.reset();
  } else if (!frameSince_) {
    frameSince_ = now_;
  }
}

void ServiceEngine::Reject(ScanKind kind) {
  switch (kind) {
    case ScanKind::kBadCrc:
      ++counters_.crcFailures;
      SendNak(NAK_BAD_CRC);
      break;
    case ScanKind::kTooLong:
      ++counters_.tooLong;
      SendNak(NAK_TOO_LONG);
      break;
    case ScanKind::kTimeout:
      ++counters_.frameTimeouts;
      SendNak(NAK_FRAME_TIMEOUT);
      break;
    case ScanKind::kUnchecked:
      // No NAK: bytes that overspend their credit are not a line's noise, and a NAK for each
      // would make them cost the service its output too.
      ++counters_.framesUnchecked;
      break;
    default:
      break;
  }
}

void ServiceEngine::HandleFrame(std::span<const std::uint8_t> frame) {
  const std::uint8_t type = TypeCode(frame[OFFSET_TYPE]);
  const std::uint8_t seq = frame[OFFSET_SEQ];
  const std::uint8_t ack = frame[OFFSET_ACK];
  const auto payload = frame.subspan(OFFSET_PAYLOAD);
  counters_.framesIn.Add(type);
  lastHeard_ = now_;
  if (probeSentAt_ && (type == FRAME_ACK || type == FRAME_NAK)) {
    // The module answers a heartbeat at once with one of these: until frames of the service's
    // own are acknowledged, that is the round trip.
    if (!rtt_.Measured()) {
      rtt_.Sample(now_ - *probeSentAt_);
      ++counters_.rttSamples;
    }
    probeSentAt_.reset();
  }
  switch (type) {
    case FRAME_INIT:
      HandleInit(payload);
      break;
    case FRAME_DATA:
      HandleData(seq, ack, payload);
      break;
    case FRAME_ACK:
      HandleAck(seq, ack);
      break;
    case FRAME_NAK:
      HandleNak(ack, payload);
      break;
    case FRAME_HEARTBEAT:
      HandleHeartbeat(seq, ack);
      break;
    case FRAME_GAME:
      if (!payload.empty() && payload[0] == GAME_LEAVE) {
        HandleGameLeave();
      } else {
        ++counters_.unexpected;
      }
      break;
    default:
      ++counters_.unexpected;
      break;
  }
}

void ServiceEngine::HandleInit(std::span<const std::uint8_t> payload) {
  // The module keeps its INIT in flight until an acknowledgement of its DATA releases it, so a
  // NAK can bring the same INIT back in the middle of a link. Its other probes while up are
  // heartbeats: without a NAK since the opening, an INIT is a client that starts afresh (a new
  // one on a line that outlives its clients). After a NAK, only an INIT before any DATA either
  // way (or outside an open link) starts the link afresh.
  const bool wasUp = state_ == ServiceState::kUp;
  const bool nothingExchanged = rxSeq_ == SEQ_INITIAL && txNumber_ == ABS_NONE;
  const bool fresh = !wasUp || !nakSinceOpening_ || nothingExchanged;
  // A link that carried DATA and starts afresh is a new opening for the application too.
  const bool reopened = wasUp && fresh && !nothingExchanged;
  if (reopened) DropHeld();
  if (fresh) {
    ResetSequences();
    nakSinceOpening_ = false;
    state_ = ServiceState::kUp;
    returnAnswered_ = false;
    Remember(initRecord_.Assign(payload));
    if (payload.size() > INIT_SPEED_OFFSET) {
      path_.StartRate(SpeedCodeRate(payload[INIT_SPEED_OFFSET]));
    }
  }
  WriteControl(FRAME_ACK);
  // A heartbeat right behind the ACK draws the module's answer: the first round trip.
  if (fresh && !rtt_.Measured()) Probe();
  if ((!wasUp || reopened) && app_ != nullptr) app_->OnLinkUp(*this);
  Pump();
}

void ServiceEngine::HandleData(std::uint8_t seq, std::uint8_t ack,
                               std::span<const std::uint8_t> payload) {
  if (state_ != ServiceState::kUp) {
    // No link (its INIT was missed), or the line is released: the module resets its numbers
    // when it returns, and DATA it sends before its RETURN_FRAME gets through goes out again
    // after it; taking it now would deliver it twice.
    ++counters_.outOfSequence;
    return;
  }
  if (!taking_ && (seq == NextSeq(rxSeq_) || !Behind(seq))) {
    ++counters_.blocksNotTaken;
    // Its ack byte still counts (the module acknowledges our frames on its DATA while its
    // blocks wait), once per frame and in the order the module built them, as when taken.
    const std::int64_t number = rxNumber_ + 1 + AheadOfAwaited(seq);
    if (number > lastAckRead_) {
      lastAckRead_ = number;
      ApplyAckOf(number, ack);
    }
    return;
  }
  if (seq != NextSeq(rxSeq_)) {
    ++counters_.outOfSequence;
    if (!gapSeen_ && Behind(seq)) {
      // A repeat with nothing missing: the module writes its window again because our
      // acknowledgement has not reached it yet. An ACK tells it what arrived; a NAK would make
      // it write the whole window once more, and the repeats of that would draw the next NAK.
      if (lastGap_ != GAP_BEHIND) WriteControl(FRAME_ACK);
      lastGap_ = GAP_BEHIND;
      return;
    }
    if (!Behind(seq)) Hold(seq, ack, payload);
    gapSeen_ = true;
    NoteGap(seq);
    SendNak(NAK_OUT_OF_SEQUENCE);
    return;
  }
  Take(seq, ack, payload);
  // Frames that came ahead of the gap follow at once: the module writes its whole window again
  // after a NAK, but the blocks need not wait for those copies.
  while (state_ == ServiceState::kUp && !held_.empty()) {
    std::size_t next = 0;
    while (next < held_.size() && held_[next].number != rxNumber_ + 1) ++next;
    if (next == held_.size()) break;
    const Held frame = std::move(held_[next]);
    held_.EraseAt(next);
    Take(SeqOf(frame.number), frame.ack, frame.payload);
  }
  for (std::size_t i = held_.size(); i-- > 0;) {
    if (held_[i].number <= rxNumber_) held_.EraseAt(i);
  }
}

// Hold: a DATA frame ahead of the one awaited, kept (once) until the gap before it is filled.
void ServiceEngine::Hold(std::uint8_t seq, std::uint8_t ack,
                         std::span<const std::uint8_t> payload) {
  const std::int64_t number = rxNumber_ + 1 + AheadOfAwaited(seq);
  for (const Held& frame : held_) {
    if (frame.number == number) return;
  }
  if (held_.size() >= SERVICE_WINDOW) return;
  Held frame{number, ack, {}};
  if (!frame.payload.Assign(payload) || !held_.PushBack(std::move(frame))) {
    NoMemory();
    return;
  }
  ++counters_.framesHeld;
}

// Take: the DATA frame in sequence: delivered, its ack byte applied, acknowledged in turn.
void ServiceEngine::Take(std::uint8_t seq, std::uint8_t ack,
                         std::span<const std::uint8_t> payload) {
  lastGap_ = GAP_NONE;
  rxSeq_ = seq;
  ++rxNumber_;
  nakOutstanding_ = false;
  gapSeen_ = false;
  lastProgress_ = now_;
  ++counters_.blocksDelivered;
  ++acceptedUnacked_;
  quietOwed_ = true;
  ApplyAckOf(rxNumber_, ack);
  if (app_ != nullptr) app_->OnBlock(*this, payload);
  NoteAccepted();
}

// ApplyAckOf: the ack byte of the module's DATA number `number`, after the barriers it has passed.
void ServiceEngine::ApplyAckOf(std::int64_t number, std::uint8_t ack) {
  while (!barriers_.empty() && barriers_.front().after < number) {
    dataAckFloor_ = std::max(dataAckFloor_, barriers_.front().floor);
    barriers_.PopFront();
  }
  if (state_ == ServiceState::kUp) ApplyDataAck(ack);
}

// AheadOfAwaited: how far a module DATA number lies beyond the one awaited (0: the awaited one);
// more than a window means a frame behind it, one already accepted.
std::int64_t ServiceEngine::AheadOfAwaited(std::uint8_t seq) const {
  return CycleOffset((seq - SEQ_FIRST) - CycleOffset(rxNumber_ + 1));
}

bool ServiceEngine::Behind(std::uint8_t seq) const {
  return AheadOfAwaited(seq) > SERVICE_WINDOW;
}

// NoteGap: one NAK a gap; but when the module's resend (which starts at its oldest frame not
// acknowledged) has gone past the awaited frame without it, that frame is lost again and the
// outstanding NAK is spent: the next may go.
void ServiceEngine::NoteGap(std::uint8_t seq) {
  if (Behind(seq)) {
    lastGap_ = GAP_BEHIND;
    return;
  }
  const int offset = static_cast<int>(AheadOfAwaited(seq));
  const bool passedAgain = lastGap_ == GAP_BEHIND || (lastGap_ != GAP_NONE && offset <= lastGap_);
  lastGap_ = offset;
  if (passedAgain) nakOutstanding_ = false;
}

// NoteAccepted: an accepted frame whose acknowledgement no written frame has carried yet.
void ServiceEngine::NoteAccepted() {
  if (acceptedUnacked_ == 0 || state_ == ServiceState::kClosed) return;
  if (acceptedUnacked_ >= config_.ackEvery) {
    WriteControl(FRAME_ACK);
  } else if (!ackDue_) {
    ackDue_ = now_ + config_.ackDelayMs;
  }
}

void ServiceEngine::HandleAck(std::uint8_t seq, std::uint8_t ack) {
  if (state_ != ServiceState::kUp) return;
  NoteAckBarrier(seq, ApplyControlAck(ack));
  // The seq byte is the module's last DATA number; another than ours means one was lost (or,
  // once the service stops taking, one not taken: not asked for).
  gapSeen_ = taking_ && seq != rxSeq_;
  if (gapSeen_) {
    SendNak(NAK_OUT_OF_SEQUENCE);
  } else {
    nakOutstanding_ = false;
  }
  Pump();
}

void ServiceEngine::HandleNak(std::uint8_t ack, std::span<const std::uint8_t> payload) {
  const std::uint8_t reason = payload.empty() ? 0 : payload[0];
  ++counters_.naksReceived[reason < counters_.naksReceived.size() ? reason : 0];
  if (state_ != ServiceState::kUp) return;
  ApplyControlAck(ack);  // what the module has is not sent again
  if (ResendUnderWay()) {
    // The module asks for what is being written already or cannot have arrived yet: a NAK
    // for it is older than the resend. Another full resend would only queue behind it.
    ++counters_.naksCovered;
  } else {
    RetransmitAll();
  }
  Pump();
}

void ServiceEngine::HandleHeartbeat(std::uint8_t seq, std::uint8_t ack) {
  if (state_ == ServiceState::kInGame) {
    // Still probing: our release did not arrive.
    WriteControl(FRAME_LINK_CONTROL, LINK_CONTROL_RELEASE);
    return;
  }
  if (state_ != ServiceState::kUp) return;
  ApplyControlAck(ack);
  nakOutstanding_ = false;
  gapSeen_ = taking_ && seq != rxSeq_;
  if (gapSeen_) {
    SendNak(NAK_OUT_OF_SEQUENCE);
  } else {
    WriteControl(FRAME_ACK);
  }
}

void ServiceEngine::HandleGameLeave() {
  if (state_ == ServiceState::kInGame) {
    WriteControl(FRAME_LINK_CONTROL, LINK_CONTROL_RELEASE);  // our first answer was lost
    return;
  }
  ResetSequences();  // the module reset its link before it said so
  state_ = ServiceState::kInGame;
  returnAnswered_ = false;
  WriteControl(FRAME_LINK_CONTROL, LINK_CONTROL_RELEASE);
  if (app_ != nullptr) app_->OnGameLeft(*this);
}

void ServiceEngine::HandleReturn() {
  ++counters_.returnFrames;
  // The module sends RETURN_FRAME again as its probe until it hears subcode 2; a repeat after
  // our answer must not reset the numbers of frames exchanged since.
  if (state_ == ServiceState::kUp && returnAnswered_) {
    WriteControl(FRAME_LINK_CONTROL, LINK_CONTROL_RESTORE);
    return;
  }
  ResetSequences();
  state_ = ServiceState::kUp;
  returnAnswered_ = true;
  WriteControl(FRAME_LINK_CONTROL, LINK_CONTROL_RESTORE);
  if (app_ != nullptr) app_->OnGameReturned(*this);
  Pump();
}

// ResetSequences: the module has reset its link record; frames it did not acknowledge go out
// again, in their order, under new numbers.
void ServiceEngine::DropHeld() {
  counters_.blocksAbandoned += inFlight_.size() + waiting_.size();
  inFlight_.clear();
  waiting_.clear();
  bytesHeld_ = 0;
}

void ServiceEngine::ResetSequences() {
  counters_.blocksRequeued += inFlight_.size();
  while (!inFlight_.empty()) {
    if (!waiting_.PushFront(std::move(inFlight_.back().payload))) {
      NoMemory();
      return;
    }
    inFlight_.PopBack();
  }
  rxSeq_ = SEQ_INITIAL;
  txNumber_ = ABS_NONE;
  ackedNumber_ = ABS_NONE;
  dataAckFloor_ = ABS_NONE;
  rxNumber_ = ABS_NONE;
  lastAckRead_ = ABS_NONE;
  barriers_.clear();
  held_.clear();
  resendNext_ = 0;
  resendPass_ = false;
  resendFirst_ = ABS_NONE;
  nakOutstanding_ = false;
  gapSeen_ = false;
  lastGap_ = GAP_NONE;
  acceptedUnacked_ = 0;
  ackDue_.reset();
  lastProgress_ = now_;
}

bool ServiceEngine::Submit(std::span<const std::uint8_t> payload) {
  if (state_ == ServiceState::kClosed || payload.size() > MAX_SERVICE_PAYLOAD) return false;
  Bytes copy;
  if (!copy.Assign(payload) || !waiting_.PushBack(std::move(copy))) {
    NoMemory();
    return false;
  }
  bytesHeld_ += payload.size();
  quietOwed_ = true;
  Pump();
  return true;
}

bool ServiceEngine::WantsToSend() const {
  if (state_ != ServiceState::kUp) return false;
  if (resendNext_ < inFlight_.size()) return PathAllows(inFlight_[resendNext_].payload.size());
  return !waiting_.empty() && inFlight_.size() < SERVICE_WINDOW &&
         PathAllows(waiting_.front().size());
}

// BytesInFlight: frame bytes written and neither acknowledged nor due to be written again.
std::size_t ServiceEngine::BytesInFlight() const {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < resendNext_ && i < inFlight_.size(); ++i) {
    bytes += FrameBytes(inFlight_[i].payload.size());
  }
  return bytes;
}

// PathAllows: one more frame keeps the bytes in flight within the path window. Below ACK_EVERY
// frames in flight a frame always goes, however small the window: the module acknowledges only
// every eighth frame of its own accord, and fewer would wait for a probe.
bool ServiceEngine::PathAllows(std::size_t payloadBytes) const {
  const auto window = path_.Window(rtt_);
  if (!window || std::min(resendNext_, inFlight_.size()) < ACK_EVERY) return true;
  return BytesInFlight() + FrameBytes(payloadBytes) <= *window;
}

// ResendUnderWay: the frame the NAK asks for first was written again (or for the first time)
// less than the least round trip ago, so the module cannot have seen that copy yet: the NAK is
// about an older copy, or about a repeat, and that copy is on its way. Before the round trip is
// measured, only a resend still being written counts.
bool ServiceEngine::ResendUnderWay() const {
  if (inFlight_.empty()) return false;
  if (!rtt_.Measured()) {
    return resendFirst_ == inFlight_.front().number && resendNext_ < inFlight_.size();
  }
  return resendNext_ > 0 && now_ < inFlight_.front().sentAt + rtt_.Least();
}

void ServiceEngine::OnWritable(Millis now) {
  AdvanceTo(now);
  Pump();
  TellWhenQuiet();
}

// Pump: frames to be written again first, oldest first, then new ones, as the room allows.
void ServiceEngine::Pump() {
  while (WantsToSend() && (!sendRoom_ || *sendRoom_ > 0)) {
    const std::size_t before = output_.size();
    if (resendNext_ < inFlight_.size()) {
      Outgoing& frame = inFlight_[resendNext_++];
      frame.sentAt = now_;
      frame.resent = true;
      // Rebuilt rather than repeated: the frame then carries the current ack byte.
      WriteFrame(FRAME_DATA, SeqOf(frame.number), frame.payload);
      ++counters_.framesRetransmitted;
      if (resendPass_ && resendNext_ == inFlight_.size()) {
        // It arrives after the resent frames: the module answers ACK if it has them all,
        // otherwise a NAK at once (a heartbeat clears the NAK it may still hold back).
        resendPass_ = false;
        WriteControl(FRAME_HEARTBEAT);
      }
    } else {
      if (inFlight_.empty()) lastProgress_ = now_;  // the stall clock starts with the first
      ++txNumber_;
      AwaitAnswer();
      if (!inFlight_.PushBack({std::move(waiting_.front()), txNumber_, now_, path_.delivered()})) {
        NoMemory();
        return;
      }
      waiting_.PopFront();
      resendNext_ = inFlight_.size();
      WriteFrame(FRAME_DATA, SeqOf(txNumber_), inFlight_.back().payload);
      ++counters_.blocksSent;
    }
    if (sendRoom_) *sendRoom_ -= std::min(*sendRoom_, output_.size() - before);
  }
}

void ServiceEngine::RetransmitAll() {
  resendNext_ = 0;
  resendPass_ = !inFlight_.empty();
  if (resendPass_) {
    resendFirst_ = inFlight_.front().number;
    ++counters_.resends;
  }
}

// ApplyControlAck: the absolute number that the current ack byte of a module control frame
// names, after releasing through it; none when it names nothing the service knows.
std::optional<std::int64_t> ServiceEngine::ApplyControlAck(std::uint8_t ack) {
  for (const Outgoing& frame : inFlight_) {
    if (SeqOf(frame.number) == ack) {
      const std::int64_t number = frame.number;
      ReleaseThrough(number);
      return number;
    }
  }
  if (ack == SeqOf(ackedNumber_)) return ackedNumber_;
  ++counters_.staleAcks;
  return std::nullopt;
}

void ServiceEngine::NoteAckBarrier(std::uint8_t seq, std::optional<std::int64_t> acked) {
  if (!acked || !IsDataSeq(seq)) return;
  // The module's last DATA number: at or at most a window beyond the last one accepted here.
  const std::int64_t ahead = CycleOffset((seq - SEQ_FIRST) - CycleOffset(rxNumber_));
  if (ahead > SERVICE_WINDOW) return;
  if (barriers_.size() == MAX_ACK_BARRIERS) barriers_.PopFront();
  Remember(barriers_.PushBack({rxNumber_ + ahead, *acked}));
}

void ServiceEngine::ApplyDataAck(std::uint8_t ack) {
  if (!IsDataSeq(ack)) {
    ++counters_.staleAcks;
    return;
  }
  const std::int64_t step = CycleOffset((ack - SEQ_FIRST) - CycleOffset(dataAckFloor_));
  const std::int64_t number = dataAckFloor_ + step;
  if (number > txNumber_) {
    ++counters_.staleAcks;  // names nothing the service has sent since the floor
    return;
  }
  dataAckFloor_ = number;
  if (number > ackedNumber_) ReleaseThrough(number);
}

void ServiceEngine::ReleaseThrough(std::int64_t number) {
  std::size_t released = 0;
  std::optional<Outgoing> newest;
  while (!inFlight_.empty() && inFlight_.front().number <= number) {
    path_.Delivered(FrameBytes(inFlight_.front().payload.size()));
    bytesHeld_ -= std::min(bytesHeld_, inFlight_.front().payload.size());
    newest = std::move(inFlight_.front());
    inFlight_.PopFront();
    ++released;
  }
  resendNext_ -= std::min(resendNext_, released);
  if (resendNext_ == inFlight_.size()) resendPass_ = false;
  ackedNumber_ = std::max(ackedNumber_, number);
  if (released == 0) return;
  Sample(*newest);
  counters_.blocksAcked += released;
  lastProgress_ = now_;
  if (app_ != nullptr) app_->OnAcked(*this, released);
  Pump();
}

// Sample: the newest frame an acknowledgement released gives the round trip and the delivery
// rate, unless it was written more than once (its acknowledgement may answer either copy).
void ServiceEngine::Sample(const Outgoing& newest) {
  if (newest.resent) return;
  const Millis elapsed = now_ - newest.sentAt;
  rtt_.Sample(elapsed);
  ++counters_.rttSamples;
  const double bytes = static_cast<double>(path_.delivered() - newest.deliveredAtSend);
  path_.RateSample(bytes / static_cast<double>(std::max<Millis>(elapsed, 1)), now_);
}

void ServiceEngine::WriteFrame(std::uint8_t type, std::uint8_t seq,
                               std::span<const std::uint8_t> payload) {
  const std::size_t before = output_.size();
  if (!AppendServiceFrame(output_, type, seq, rxSeq_, payload)) {
    NoMemory();
    return;
  }
  counters_.bytesOut += output_.size() - before;
  counters_.framesOut.Add(type);
  acceptedUnacked_ = 0;  // every frame carries the ack byte
  ackDue_.reset();
}

void ServiceEngine::WriteControl(std::uint8_t type) {
  WriteFrame(type, SeqOf(txNumber_), {});
}

void ServiceEngine::WriteControl(std::uint8_t type, std::uint8_t byte) {
  const std::uint8_t payload[] = {byte};
  WriteFrame(type, SeqOf(txNumber_), payload);
}

void ServiceEngine::SendNak(std::uint8_t reason) {
  if (nakOutstanding_) return;
  AwaitAnswer();
  nakOutstanding_ = true;
  nakSinceOpening_ = true;
  ++counters_.naksSent[reason];
  WriteControl(FRAME_NAK, reason);
}

void ServiceEngine::Probe() {
  lastProbe_ = now_;
  ++counters_.probes;
  if (!probeSentAt_) probeSentAt_ = now_;
  WriteControl(FRAME_HEARTBEAT);
}

// ProbeDue: when the service asks next: a NAK of its own unanswered since the last progress, or
// the oldest frame in flight unacknowledged for the stall time since it was last written.
std::optional<Millis> ServiceEngine::ProbeDue() const {
  if (state_ != ServiceState::kUp) return std::nullopt;
  std::optional<Millis> due;
  // The module answers a NAK by writing its whole window again, however often it comes: a NAK
  // is repeated only after the stall time, when a resend of the window has surely arrived.
  if (nakOutstanding_) due = std::max(lastProgress_, lastProbe_) + config_.stallProbeMs;
  if (!inFlight_.empty()) {
    // Counted from the oldest frame's last write, not from the module's last DATA: a module
    // that streams must not hide a lost frame of ours. Not sooner than the stall time: every
    // heartbeat clears the module's NAK and draws another, and the module answers each NAK
    // with its whole window (measured: asking after the round trip estimate lost goodput).
    const Millis oldest = std::max(inFlight_.front().sentAt, lastProbe_) + config_.stallProbeMs;
    due = due ? std::min(*due, oldest) : oldest;
  }
  return due;
}

void ServiceEngine::OnTime(Millis now) {
  AdvanceTo(now);
  if (state_ == ServiceState::kClosed) return;
  ScanResult found;
  if (frameSince_ && now_ - *frameSince_ >= config_.frameTimeoutMs && scanner_.Abandon(found)) {
    frameSince_.reset();
    Reject(found.kind);
    Scan();  // the bytes after the abandoned start byte are searched again
  }
  if (ackDue_ && now_ >= *ackDue_) WriteControl(FRAME_ACK);
  if (state_ == ServiceState::kUp) {
    const auto due = ProbeDue();
    if (due && now_ >= *due) {
      // The NAK, or what it asked for, may be lost: with a gap known, ask again; otherwise a
      // heartbeat draws the module's numbers (and a NAK of its own if ours are missing).
      const bool askAgain = nakOutstanding_ && gapSeen_;
      nakOutstanding_ = false;
      if (askAgain) {
        lastProbe_ = now_;
        ++counters_.probes;
        SendNak(NAK_OUT_OF_SEQUENCE);
      } else {
        Probe();
      }
    } else if (config_.idleProbeMs != NO_LIMIT &&
               now_ - std::max(lastHeard_, lastProbe_) >= config_.idleProbeMs) {
      Probe();
    }
  }
  const Millis limit =
      state_ == ServiceState::kInGame ? config_.gameLimitMs : config_.silentLimitMs;
  if (limit != NO_LIMIT && SilenceCounts() && now_ - SilentFrom() >= limit) {
    Close(CloseReason::kClientSilent);
  }
  TellWhenQuiet();
}

std::optional<Millis> ServiceEngine::NextDeadline() const {
  if (state_ == ServiceState::kClosed) return std::nullopt;
  std::optional<Millis> next;
  auto consider = [&next](Millis at) { next = next ? std::min(*next, at) : at; };
  if (frameSince_) consider(*frameSince_ + config_.frameTimeoutMs);
  if (ackDue_) consider(*ackDue_);
  if (state_ == ServiceState::kUp) {
    if (const auto due = ProbeDue()) consider(*due);
    if (config_.idleProbeMs != NO_LIMIT) {
      consider(std::max(lastHeard_, lastProbe_) + config_.idleProbeMs);
    }
  }
  const Millis limit =
      state_ == ServiceState::kInGame ? config_.gameLimitMs : config_.silentLimitMs;
  if (limit != NO_LIMIT && SilenceCounts()) consider(SilentFrom() + limit);
  return next;
}

void ServiceEngine::AdvanceTo(Millis now) {
  now_ = std::max(now_, now);
}

bool ServiceEngine::AwaitsAnswer() const {
  return !inFlight_.empty() || nakOutstanding_;
}

void ServiceEngine::AwaitAnswer() {
  if (!AwaitsAnswer()) awaitingSince_ = now_;
}

// SilenceCounts: always while the link opens or plays, and while it is up and probed when idle
// (a probe draws an answer); a link up without idle probes only while it awaits an answer.
bool ServiceEngine::SilenceCounts() const {
  return state_ != ServiceState::kUp || config_.idleProbeMs != NO_LIMIT || AwaitsAnswer();
}

Millis ServiceEngine::SilentFrom() const {
  if (state_ != ServiceState::kUp || config_.idleProbeMs != NO_LIMIT) return lastHeard_;
  return std::max(lastHeard_, awaitingSince_);
}

void ServiceEngine::StopTaking() {
  stopped_ = true;
  if (taking_) PassOverNew();
}

void ServiceEngine::HoldTaking(bool hold) {
  takingHeld_ = hold;
  if (hold && taking_) PassOverNew();
  // The blocks passed over come again: the module writes them again when its heartbeat or our
  // NAK for the gap tells it they were not taken.
  if (!hold && !stopped_) taking_ = true;
}

void ServiceEngine::PassOverNew() {
  taking_ = false;
  lastAckRead_ = rxNumber_;
  // Frames held ahead of a gap were never acknowledged; a gap asked for no longer matters, and
  // asking again would only bring the module's window once more.
  held_.clear();
  gapSeen_ = false;
  nakOutstanding_ = false;
}

void ServiceEngine::NoMemory() {
  Close(CloseReason::kNoMemory);
}

void ServiceEngine::Close(CloseReason reason) {
  if (state_ == ServiceState::kClosed) return;
  state_ = ServiceState::kClosed;
  closeReason_ = reason;
  if (app_ != nullptr) app_->OnClosed(*this, reason);
}

void ServiceEngine::ReleaseWhenQuiet() {
  if (!Quiet() || !output_.empty()) return;
  output_.Release();
  scanner_.Release();
  waiting_.Release();
  inFlight_.Release();
  held_.Release();
}

std::size_t ServiceEngine::RoomHeld() const {
  return output_.capacity() + initRecord_.capacity() + scanner_.room() + waiting_.room() +
         inFlight_.room() + barriers_.room() + held_.room();
}

void ServiceEngine::TellWhenQuiet() {
  if (!quietOwed_ || state_ == ServiceState::kClosed || !Quiet()) return;
  quietOwed_ = false;  // first: the application may make the link busy again from its call
  if (app_ != nullptr) app_->OnQuiet(*this);
}

bool ServiceEngine::Quiet() const {
  return waiting_.empty() && inFlight_.empty() && acceptedUnacked_ == 0;
}

}  // namespace t7::service
