// peer_adapter.cpp: one t7_peer (see peer_adapter.h).
#include "api/peer_adapter.h"

#include <cstdlib>
#include <cstring>
#include <numeric>

#include "link/constants.h"

namespace t7::api {
namespace {

// Puts a service engine behind plain calls and callbacks. A call checks its arguments or the
// engine's state, drives the engine and ends in Finish. What the engine reports meanwhile is
// copied into a linked list of items, together with the output it wrote, and Deliver hands the
// items to the caller's callbacks in that order. The end of the link is kept apart in endText_ and
// reported once, after the list has emptied.
constexpr const char* NO_MEMORY_TEXT = "out of memory: the peer could not keep what it reported";
constexpr const char* REFUSED_TEXT = "the channel did not take the bytes";
constexpr unsigned BITS_PER_BYTE = 8;

template <typename Counts>
std::uint64_t Sum(const Counts& counts) {
  // The 64-bit start value sets the type of the running total; a plain 0 would add up in int.
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

int PeerState(service::ServiceState state) {
  switch (state) {
    case service::ServiceState::kAwaitingInit:
      return T7_PEER_AWAITING_INIT;
    case service::ServiceState::kUp:
      return T7_PEER_UP;
    case service::ServiceState::kInGame:
      return T7_PEER_IN_GAME;
    case service::ServiceState::kClosed:
      // Leaves the switch for the shared return, so a value outside the listed states also reads
      // as ended.
      break;
  }
  return T7_PEER_ENDED;
}

// Saturates instead of wrapping: 4294967296 gives 4294967295, where a bare cast would give 0.
std::uint32_t Narrow(std::size_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

}  // namespace

PeerAdapter::PeerAdapter(const t7_peer_callbacks& callbacks, void* user)
    : callbacks_(callbacks), user_(user), engine_(service::ServiceConfig{}, 0) {
  engine_.SetApp(this);
}

PeerAdapter::~PeerAdapter() {
  // The engine is detached before the items go, so it has no adapter to report to during the
  // teardown. Items are still listed here when the peer was freed before they were delivered.
  engine_.SetApp(nullptr);
  while (head_ != nullptr) {
    Item* item = head_;
    head_ = item->next;
    std::free(item);
  }
}

// True only for the outermost call, once Free has run inside it; the caller then deletes the peer.
// Deleting at a deeper level would pull the object from under the outer calls still using it.
bool PeerAdapter::Leave() {
  --depth_;
  return depth_ == 0 && freed_;
}

bool PeerAdapter::Free() {
  freed_ = true;
  return depth_ == 0;
}

int PeerAdapter::Feed(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr && length != 0) return T7_ERR_INVALID;
  if (engine_.state() == service::ServiceState::kClosed) return T7_ERR_STATE;
  engine_.OnBytes(bytes, length, Now());
  return Finish();
}

int PeerAdapter::Send(std::uint16_t token, const std::uint8_t* data, std::size_t length) {
  if (data == nullptr && length != 0) return T7_ERR_INVALID;
  if (length > T7_MAX_BLOCK) return T7_ERR_TOO_LONG;
  if (engine_.state() == service::ServiceState::kClosed) return T7_ERR_STATE;
  if (engine_.waiting() >= T7_PEER_QUEUE_LIMIT) return T7_ERR_FULL;
  // Token 0x1234 goes out as 34 12 ahead of the data, the layout OnBlock takes apart again.
  std::uint8_t payload[TOKEN_BYTES + T7_MAX_BLOCK];
  payload[0] = static_cast<std::uint8_t>(token & 0xFF);
  payload[1] = static_cast<std::uint8_t>(token >> BITS_PER_BYTE);
  // Skipped for an empty block, whose data may be null: memcpy must not get a null pointer even
  // for zero bytes.
  if (length != 0) std::memcpy(payload + TOKEN_BYTES, data, length);
  engine_.Submit({payload, TOKEN_BYTES + length});
  return Finish();
}

int PeerAdapter::Tick(std::uint64_t nowMs) {
  // The first Tick only sets the origin and cannot be refused. Later ones may repeat a time but
  // not go back.
  if (!clockSet_) {
    clockSet_ = true;
    originMs_ = nowMs;
  } else if (nowMs < nowMs_) {
    return T7_ERR_TIME;
  }
  nowMs_ = nowMs;
  engine_.OnTime(Now());
  return Finish();
}

std::uint64_t PeerAdapter::NextDeadline() const {
  const auto next = engine_.NextDeadline();
  if (!next) return T7_NO_DEADLINE;
  // The engine counts from the origin, the caller by its own clock: after a first Tick at 5000, an
  // engine deadline of 300 is returned as 5300.
  return originMs_ + static_cast<std::uint64_t>(*next);
}

int PeerAdapter::Room(std::size_t bytes) {
  if (engine_.state() == service::ServiceState::kClosed) return T7_ERR_STATE;
  // The new room is set before OnWritable, so that the engine resumes under the new limit and not
  // the old one.
  engine_.SetSendRoom(bytes == T7_PEER_ROOM_UNLIMITED ? std::nullopt
                                                      : std::optional<std::size_t>(bytes));
  engine_.OnWritable(Now());
  return Finish();
}

int PeerAdapter::StopTaking() {
  if (engine_.state() == service::ServiceState::kClosed) return T7_ERR_STATE;
  engine_.StopTaking();
  return Finish();
}

int PeerAdapter::End() {
  if (engine_.state() == service::ServiceState::kClosed) return T7_ERR_STATE;
  engine_.Close(service::CloseReason::kRequested);
  return Finish();
}

int PeerAdapter::State() const {
  return PeerState(engine_.state());
}

void PeerAdapter::Stats(t7_peer_stats& stats) const {
  const service::ServiceCounters& c = engine_.counters();
  stats.state = State();
  stats.blocks_sent = c.blocksSent;
  stats.blocks_acked = c.blocksAcked;
  // Counted as Deliver takes a block off the list, so blocks still queued are not in it. Likewise
  // bytes_written holds only what the write callback accepted.
  stats.blocks_received = blocksReceived_;
  stats.bytes_fed = c.bytesIn;
  stats.bytes_written = bytesWritten_;
  stats.frames_retransmitted = c.framesRetransmitted;
  stats.naks_sent = Sum(c.naksSent);
  stats.naks_received = Sum(c.naksReceived);
  stats.crc_failures = c.crcFailures;
  stats.rtt_samples = c.rttSamples;
  const service::RoundTrip& rtt = engine_.roundTrip();
  // Zero stands for no measurement yet, as it does for a path window the engine does not have.
  stats.rtt_ms = rtt.Measured() ? Narrow(static_cast<std::size_t>(rtt.Smoothed())) : 0;
  stats.path_window = Narrow(engine_.pathWindow().value_or(0));
  stats.blocks_waiting = Narrow(engine_.waiting());
  stats.blocks_in_flight = Narrow(engine_.inFlight());
}

void PeerAdapter::OnLinkUp(service::ServiceEngine& engine) {
  Queue(Kind::kEvent, T7_PEER_EVENT_UP, 0, engine.initRecord());
}

void PeerAdapter::OnBlock(service::ServiceEngine&, std::span<const std::uint8_t> payload) {
  // The token is the payload's first two bytes, low byte first; a shorter payload has no data.
  std::uint16_t token = 0;
  for (std::size_t i = 0; i < TOKEN_BYTES && i < payload.size(); ++i) {
    token = static_cast<std::uint16_t>(token | payload[i] << (BITS_PER_BYTE * i));
  }
  Queue(Kind::kBlock, 0, token,
        payload.size() > TOKEN_BYTES ? payload.subspan(TOKEN_BYTES) : payload.subspan(0, 0));
}

void PeerAdapter::OnAcked(service::ServiceEngine&, std::size_t count) {
  // An acknowledgement has no bytes; its count travels in the item's length field.
  Queue(Kind::kAcked, 0, 0, {}, count);
}

void PeerAdapter::OnGameLeft(service::ServiceEngine&) {
  Queue(Kind::kEvent, T7_PEER_EVENT_GAME_LEFT, 0, {});
}

void PeerAdapter::OnGameReturned(service::ServiceEngine&) {
  Queue(Kind::kEvent, T7_PEER_EVENT_RETURNED, 0, {});
}

void PeerAdapter::OnClosed(service::ServiceEngine&, service::CloseReason reason) {
  // Not queued: the end needs no memory, so it is reported even when none is left.
  if (endText_ == nullptr) endText_ = service::CloseReasonText(reason);
  if (reason == service::CloseReason::kNoMemory) failure_ = T7_ERR_NO_MEMORY;
}

// Appends one item holding its own copy of the bytes, since the engine's spans need not outlast
// the report. The recursion through QueueOutput stops after one step, because a write item does
// not flush output itself. Running out of memory ends the link.
void PeerAdapter::Queue(Kind kind, int code, std::uint16_t token,
                        std::span<const std::uint8_t> bytes, std::size_t count) {
  if (endText_ != nullptr) return;  // nothing is reported after the end
  // What the engine wrote before it reported this goes first (the ACK of an INIT before the
  // link's up), so a callback that ends or frees the peer has let it go out.
  if (kind != Kind::kWrite && engine_.HasOutput()) QueueOutput();
  // The extra byte holds a closing zero that the item's length does not count.
  auto* item = static_cast<Item*>(std::malloc(sizeof(Item) + bytes.size() + 1));
  if (item == nullptr) {
    Ending(NO_MEMORY_TEXT);
    failure_ = T7_ERR_NO_MEMORY;
    return;
  }
  *item = Item{nullptr, kind, code, token, kind == Kind::kAcked ? count : bytes.size()};
  if (!bytes.empty()) std::memcpy(item->Bytes(), bytes.data(), bytes.size());
  item->Bytes()[bytes.size()] = 0;
  (tail_ != nullptr ? tail_->next : head_) = item;
  tail_ = item;
}

void PeerAdapter::Ending(const char* text) {
  // The text is set before Close, so that an OnClosed arising from it keeps this reason; the first
  // reason given stands.
  if (endText_ == nullptr) endText_ = text;
  engine_.Close(service::CloseReason::kRequested);
}

void PeerAdapter::QueueOutput() {
  Queue(Kind::kWrite, 0, 0, engine_.Output());
  // Cleared only after Queue has copied the bytes the span refers to.
  engine_.ClearOutput();
}

// A failure noted while the engine ran is set aside during delivery and returned only if delivery
// notes none. With memory exhausted and then a write refused, the result is T7_ERR_WRITE.
int PeerAdapter::Finish() {
  if (engine_.HasOutput()) QueueOutput();
  const int before = failure_;
  failure_ = T7_OK;
  Deliver();
  const int result = failure_ != T7_OK ? failure_ : before;
  failure_ = T7_OK;
  return result;
}

void PeerAdapter::Deliver() {
  if (delivering_) return;  // a call from inside a callback: the outer delivery goes on
  delivering_ = true;
  // Freed is checked again after each callback, so a peer freed in one makes no further calls; the
  // destructor releases what is left. The end waits for an empty list, so whatever was queued
  // before it arrives first.
  while (!freed_ && (head_ != nullptr || (endText_ != nullptr && !endReported_))) {
    if (head_ == nullptr) {
      // Set before the callback, so the end cannot be reported twice.
      endReported_ = true;
      if (callbacks_.event != nullptr) {
        callbacks_.event(user_, T7_PEER_EVENT_ENDED,
                         reinterpret_cast<const std::uint8_t*>(endText_), std::strlen(endText_));
      }
      continue;
    }
    // Taken off the queue before its callback, which may queue more or free the peer.
    Item* item = head_;
    head_ = item->next;
    if (head_ == nullptr) tail_ = nullptr;
    switch (item->kind) {
      case Kind::kWrite:
        // Comparing pointers is enough, as Ending stores this very constant. Later writes are
        // dropped, while blocks, acknowledgements and events already queued still go out.
        if (endText_ != nullptr && endText_ == REFUSED_TEXT) break;  // the channel is gone
        if (callbacks_.write(user_, item->Bytes(), item->length) != 0) {
          Ending(REFUSED_TEXT);
          failure_ = T7_ERR_WRITE;
        } else {
          bytesWritten_ += item->length;
        }
        break;
      case Kind::kBlock:
        ++blocksReceived_;
        if (callbacks_.block != nullptr) {
          callbacks_.block(user_, item->token, item->Bytes(), item->length);
        }
        break;
      case Kind::kAcked:
        if (callbacks_.acked != nullptr) callbacks_.acked(user_, item->length);
        break;
      case Kind::kEvent:
        if (callbacks_.event != nullptr) {
          callbacks_.event(user_, item->code, item->Bytes(), item->length);
        }
        break;
    }
    std::free(item);
  }
  delivering_ = false;
}

}  // namespace t7::api
