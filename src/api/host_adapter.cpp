// host_adapter.cpp: the host services of one embedded link.
#include "api/host_adapter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "describe/frame_description.h"
#include "describe/host_text.h"
#include "link/constants.h"
#include "link/frame.h"
#include "pacing/pace_rule.h"

namespace t7::api {
namespace {

// The engine hands these to its host as its receiver and timer callbacks. This host never calls
// them: it knows its own engine and calls the operation the identity stands for.
std::int32_t T7_CALL ReceiverIdentity(const std::uint8_t*, std::uint32_t) {
  return RESULT_FAILED;
}
std::int32_t T7_CALL FatalErrorIdentity(HostWord, const char*) {
  return RESULT_FAILED;
}
void T7_CALL TickIdentity(HostWord, HostWord) {}
void T7_CALL FrameTimerIdentity(HostWord, HostWord) {}

constexpr EngineCallbacks IDENTITIES = {ReceiverIdentity, FatalErrorIdentity, TickIdentity,
                                        FrameTimerIdentity};

constexpr std::uint32_t CHANNEL_HANDLE = 1;  // ID_COMM message 15: the caller's one channel
constexpr std::uint32_t NO_CHANNEL = 0;
constexpr std::int32_t CHANNEL_THERE = 0;  // ID_COMM message 7: a return may take it
constexpr std::int32_t NOT_UNDERSTOOD = 0;
constexpr std::int32_t REGISTERED = 1;
constexpr std::uint32_t WRITE_TAKEN = 1;
constexpr std::uint32_t WRITE_REFUSED = 0;
constexpr std::uint32_t NO_TIMER = 0;
constexpr std::size_t FEED_PIECE_MAX = LOW16_MASK;  // the engine counts a chunk's low 16 bits
constexpr std::size_t DELIVERY_ARGS = 2;            // data address, length with the zero byte
constexpr std::size_t TRAILING_ZERO = 1;
constexpr long WRITE_FAILED = -1;  // Offer: the write callback refused the bytes
constexpr std::uint8_t NO_PAYLOAD = 0;
// A deadline past the clock's last millisecond: it never comes.
constexpr std::uint64_t NEVER = T7_NO_DEADLINE;
// Of a periodic timer's missed periods only so many can change the link's course: the tick's
// countdown to an answer and its count of unanswered heartbeats each end the link within them,
// and nothing arrives between the ticks of one call. The rest are skipped.
constexpr std::uint64_t CATCH_UP_PERIODS_MAX =
    std::max<std::uint64_t>(RESPONSE_TICKS, (HEARTBEAT_MISS_LIMIT + 2u) * PROBE_EVERY_TICKS);
constexpr char HELD_REFUSED_TEXT[] = "the channel refused the bytes the link held for it";

// The public numbers are the engine's own, so that they pass through unchanged.
// Later is later until the clock's end, where a deadline stays.
std::uint64_t AddMs(std::uint64_t at, std::uint64_t ms) {
  return at > NEVER - ms ? NEVER : at + ms;
}

static_assert(T7_STATE_DOWN == LINK_DOWN && T7_STATE_UP == LINK_UP &&
              T7_STATE_RETURNING == LINK_RETURNING && T7_STATE_IN_GAME == LINK_IN_GAME);
static_assert(T7_CONNECTION_SERIAL == CONNECTION_SERIAL &&
              T7_CONNECTION_NETWORK == CONNECTION_NETWORK);
static_assert(T7_MAX_BLOCK == MAX_DATA_PAYLOAD - TOKEN_BYTES);
static_assert(T7_MAX_INIT_RECORD == INIT_RECORD_MAX);
static_assert(T7_LOG_NOTE == DIAG_NOTE && T7_LOG_FORMATTED == DIAG_FORMAT_KIND &&
              T7_LOG_DRIVER_ERROR == DIAG_DRIVER_ERROR && T7_LOG_TERMINATION == DIAG_TERMINATION &&
              T7_LOG_TRACE == DIAG_TRACE && T7_LOG_REFLECTION == DIAG_REFLECTION &&
              T7_LOG_BAD_CRC == DIAG_BAD_CRC && T7_LOG_FRAME_RECEIVED == DIAG_FRAME_RECEIVED &&
              T7_LOG_FRAME_SENT == DIAG_FRAME_SENT && T7_LOG_MODEM_TEXT == DIAG_MODEM_TEXT);

}  // namespace

HostAdapter::HostAdapter(const t7_callbacks& callbacks, void* user)
    : callbacks_(callbacks), user_(user), engine_(*this, IDENTITIES) {}

HostAdapter::~HostAdapter() {
  freed_ = true;
  // What the module's end does: the link stops and nothing of it stays allocated.
  engine_.StopLink(true);
  engine_.ReleaseReceived();
  engine_.ForgetPostedCallbacks();
  while (blocks_ != nullptr) {
    BlockHeader* block = blocks_;
    blocks_ = block->next;
    std::free(block);
  }
}

bool HostAdapter::Leave() {
  // The outermost call hands on what the window can now take, so that the acknowledgements
  // reported next find room in the queue, and tells of room.
  if (depth_ == 1 && !freed_) Pump();
  if (!freed_) ReportAcks();
  if (depth_ == 1 && !freed_) {
    if (roomWanted_ && !queue_.Full() && !Quiet()) {
      roomWanted_ = false;
      if (callbacks_.event != nullptr) callbacks_.event(user_, T7_EVENT_SEND_ROOM, nullptr);
    }
  }
  return --depth_ == 0 && freed_;
}

bool HostAdapter::Free() {
  freed_ = true;
  return depth_ == 0;
}

int HostAdapter::Open(const std::uint8_t* record, std::size_t length, std::uint16_t flags,
                      int connection, std::uint32_t speed) {
  if (record == nullptr && length != 0) return T7_ERR_INVALID;
  if (length > T7_MAX_INIT_RECORD) return T7_ERR_TOO_LONG;
  if (length != 0) std::memcpy(record_, record, length);
  recordLength_ = length;
  connection_ = connection;
  speed_ = speed;
  engine_.ReplaceInitFlags(flags);
  lineReleased_ = false;
  ClearQueue();
  return engine_.StartLink() == RESULT_DONE ? T7_OK : T7_ERR_NO_CHANNEL;
}

int HostAdapter::Feed(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr && length != 0) return T7_ERR_INVALID;
  stats_.bytes_fed += length;
  while (length != 0) {
    // The engine may stop reading inside any call: looked at before each piece.
    if (!reading_) {
      stats_.bytes_dropped += length;
      return T7_ERR_DOWN;
    }
    const std::size_t piece = std::min(length, FEED_PIECE_MAX);
    engine_.OnCommData(bytes, static_cast<std::uint32_t>(piece));
    bytes += piece;
    length -= piece;
  }
  return T7_OK;
}

int HostAdapter::Send(std::uint16_t token, const std::uint8_t* data, std::size_t length) {
  if (data == nullptr && length != 0) return T7_ERR_INVALID;
  const int state = State();
  if (state == T7_STATE_DOWN) return T7_ERR_DOWN;
  if (state != T7_STATE_UP) return T7_ERR_STATE;
  if (length > T7_MAX_BLOCK) return T7_ERR_TOO_LONG;
  const bool first = queue_.Empty() && !pumping_;
  const int queued = queue_.Push(token, data, length);
  if (queued == T7_ERR_FULL) roomWanted_ = true;
  if (queued != T7_OK) return queued;
  ++stats_.blocks_sent;
  const std::uint32_t generation = queue_.Generation();
  const int handed = Pump();
  // A block that went straight to the engine gets the engine's answer.
  if (!first || handed == T7_OK) return T7_OK;
  --stats_.blocks_sent;
  if (handed == T7_ERR_NO_MEMORY && queue_.Generation() == generation) queue_.Pop();
  return handed;
}

int HostAdapter::Pump() {
  if (pumping_) return T7_OK;
  pumping_ = true;
  int first = T7_OK;
  bool tried = false;
  for (;;) {
    const Link& link = engine_.link();
    const std::uint64_t unsent = link.pendingQueue.count;
    if (queue_.Empty() || Quiet() || !held_.Empty() || link.linkState != LINK_UP ||
        !pacing::MayHand(unsent, unsent + link.inFlightQueue.count)) {
      break;
    }
    const int handed = HandFront();
    if (!tried) first = handed;
    tried = true;
    if (handed != T7_OK) break;
  }
  pumping_ = false;
  return first;
}

int HostAdapter::HandFront() {
  const BlockQueue::Block& front = queue_.Front();
  std::uint8_t block[MAX_DATA_PAYLOAD];
  block[0] = static_cast<std::uint8_t>(front.token & LOW_BYTE_MASK);
  block[1] = static_cast<std::uint8_t>(front.token >> BYTE_BITS);
  if (front.length != 0) std::memcpy(block + TOKEN_BYTES, front.data, front.length);
  const auto length = static_cast<std::uint16_t>(front.length + TOKEN_BYTES);
  const std::uint32_t generation = queue_.Generation();
  // The copy of the block is the first allocation the engine makes for it.
  marking_ = true;
  markToken_ = front.token;
  const SendRefusal refusal = engine_.TrySendData(block, length, nullptr, nullptr);
  marking_ = false;
  switch (refusal) {
    case SendRefusal::kNone:
      // A callback that stopped or reopened the link has emptied the queue meanwhile.
      if (queue_.Generation() == generation) queue_.Pop();
      return T7_OK;
    case SendRefusal::kLinkDown:
      return T7_ERR_DOWN;
    case SendRefusal::kTooLong:
      return T7_ERR_TOO_LONG;
    case SendRefusal::kNoData:
      return T7_ERR_INVALID;
    case SendRefusal::kQueueFull:
    case SendRefusal::kCallbacksFull:
      return T7_ERR_FULL;
    case SendRefusal::kNoMemory:
      return T7_ERR_NO_MEMORY;
    case SendRefusal::kWriteFailed:
      break;
  }
  return T7_ERR_WRITE;
}

void HostAdapter::ClearQueue() {
  queue_.Clear();
  roomWanted_ = false;
}

int HostAdapter::Tick(std::uint64_t nowMs) {
  if (!clockSet_) {
    // Deadlines made before the clock was known count from its first reading.
    for (Timer* timer = timers_; timer != timers_ + timerCount_; ++timer)
      timer->due = AddMs(timer->due - now_, nowMs);
    now_ = nowMs;
    clockSet_ = true;
  }
  if (nowMs < now_) return T7_ERR_TIME;
  // Earliest deadline first, looked for afresh after each: a timer's call may delete or make
  // timers.
  for (;;) {
    Timer* const end = timers_ + timerCount_;
    Timer* const due = std::min_element(
        timers_, end, [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (due == end || due->due > nowMs || due->due == NEVER) break;
    const std::uint64_t missed = (nowMs - due->due) / due->periodMs;
    if (missed > CATCH_UP_PERIODS_MAX) due->due += (missed - CATCH_UP_PERIODS_MAX) * due->periodMs;
    now_ = std::max(now_, due->due);
    const TimerCallback callback = due->callback;
    due->due = AddMs(due->due, due->periodMs);
    if (callback == IDENTITIES.onTick) {
      engine_.OnTick(due->id, 0);
    } else if (callback == IDENTITIES.onFrameTimer) {
      engine_.OnFrameTimer();
    }
  }
  now_ = std::max(now_, nowMs);
  return T7_OK;
}

std::uint64_t HostAdapter::NextDeadline() const {
  std::uint64_t next = T7_NO_DEADLINE;
  for (std::size_t i = 0; i < timerCount_; ++i) next = std::min(next, timers_[i].due);
  return next;
}

int HostAdapter::Stop() {
  lineReleased_ = false;
  engine_.StopLink(true);
  return T7_OK;
}

int HostAdapter::Fail(const char* text) {
  if (!failing_) return T7_ERR_DOWN;
  engine_.OnFatalError(text);
  return T7_OK;
}

int HostAdapter::Game() {
  // Down, there is nobody to tell; the engine would only reset the link.
  const int state = State();
  if (state == T7_STATE_DOWN) return T7_ERR_DOWN;
  if (state != T7_STATE_UP) return T7_ERR_STATE;
  // The engine forgets what it holds and restarts its numbering at once: a block it handed and
  // the service has not acknowledged may or may not have arrived.
  const Link& link = engine_.link();
  if (!gameUnsettled_ &&
      (!queue_.Empty() || link.inFlightQueue.count != 0 || link.pendingQueue.count != 0)) {
    return T7_ERR_UNSETTLED;
  }
  const int settled = Settle();
  if (settled != T7_OK) return settled;
  engine_.EnterGame();
  return T7_OK;
}

int HostAdapter::Settle() {
  // The service holds each block it sent until an acknowledge byte covers it; the GAME frame
  // carries the restarted numbering, so a block delivered and not yet covered on the wire
  // would come again after the return. The ACK that the engine would send for it goes first.
  const Link& link = engine_.link();
  if (ackWritten_ == static_cast<std::uint8_t>(link.rxSeq)) return T7_OK;
  std::uint8_t frame[FRAME_OVERHEAD];
  BuildFrame(frame, FRAME_ACK, static_cast<std::uint8_t>(link.txSeq),
             static_cast<std::uint8_t>(link.rxSeq), &NO_PAYLOAD, 0);
  // Logged as the engine logs the frames it writes: all but the final byte.
  DiagEvent(DIAG_FRAME_SENT, frame, FRAME_OVERHEAD - 1);
  if (Write_Comm(CHANNEL_HANDLE, frame, FRAME_OVERHEAD) == WRITE_TAKEN) return T7_OK;
  engine_.OnFatalError(TEXT_WRITE_FAILED);
  return T7_ERR_WRITE;
}

int HostAdapter::Writable() {
  if (flushing_) return T7_OK;
  flushing_ = true;
  int result = T7_OK;
  while (!held_.Empty() && !Quiet()) {
    const long took = Offer(held_.Bytes(), held_.Length());
    if (took == WRITE_FAILED) {
      held_.Clear();
      if (failing_) engine_.OnFatalError(HELD_REFUSED_TEXT);
      result = T7_ERR_WRITE;
      break;
    }
    if (took == 0) break;
    held_.Take(static_cast<std::size_t>(took));
  }
  flushing_ = false;
  return result;
}

int HostAdapter::SetOption(int option, std::uint32_t value) {
  switch (option) {
    case T7_OPT_QUEUE_BLOCKS:
      if (value == 0 || value > T7_QUEUE_BLOCKS_MAX || value < queue_.Count()) {
        return T7_ERR_INVALID;
      }
      return queue_.SetCapacity(value) ? T7_OK : T7_ERR_NO_MEMORY;
    case T7_OPT_WRITE_COUNTS:
      if (value > 1) return T7_ERR_INVALID;
      writeCounts_ = value != 0;
      return T7_OK;
    case T7_OPT_GAME_UNSETTLED:
      if (value > 1) return T7_ERR_INVALID;
      gameUnsettled_ = value != 0;
      return T7_OK;
    default:
      return T7_ERR_INVALID;
  }
}

int HostAdapter::Return() {
  const int state = State();
  if (state != T7_STATE_IN_GAME && state != T7_STATE_LINE_RELEASED) return T7_ERR_STATE;
  lineReleased_ = false;
  switch (engine_.ResumeLink()) {
    case RESUME_OK:
      return T7_OK;
    case RESUME_NO_CHANNEL:
      return T7_ERR_NO_CHANNEL;
    default:
      return T7_ERR_REFUSED;
  }
}

int HostAdapter::State() const {
  const std::uint16_t state = engine_.link().linkState;
  return state == LINK_DOWN && lineReleased_ ? int{T7_STATE_LINE_RELEASED} : int{state};
}

void HostAdapter::Stats(t7_stats& stats) const {
  stats = stats_;
  stats.state = State();
  stats.frames_in_flight = engine_.link().inFlightQueue.count;
  stats.frames_waiting =
      static_cast<std::uint32_t>(engine_.link().pendingQueue.count + queue_.Count());
  stats.live_blocks = liveBlocks_;
  // Every DATA frame of this engine is a caller's block.
  stats.blocks_acked = engine_.Counts().dataAcknowledged;
}

void HostAdapter::ReportAcks() {
  // An acknowledgement noted inside the engine's walk over its window is reported here, where
  // the caller may do anything with the link (open it afresh, even), not inside that walk.
  while (acksReported_ < ackCount_ && !Quiet()) {
    const std::uint16_t token = acks_[acksReported_++];
    if (callbacks_.acked != nullptr) callbacks_.acked(user_, token);
  }
  if (acksReported_ == ackCount_) {
    ackCount_ = 0;
    acksReported_ = 0;
  }
}

void HostAdapter::Announce(std::uint32_t msg) {
  int event = 0;
  const char* text = nullptr;
  switch (msg) {
    case MSG_LINK_UP:
      event = T7_EVENT_UP;
      break;
    case MSG_LINE_RELEASE:
      event = T7_EVENT_LINE_RELEASED;
      lineReleased_ = true;
      break;
    case MSG_LINK_RESTORED:
      event = T7_EVENT_RESTORED;
      break;
    case MSG_LINK_STOPPED:
      event = T7_EVENT_STOPPED;
      text = stopText_;
      stopText_ = nullptr;
      // Blocks never handed to the engine go with the link that took them.
      lineReleased_ = false;
      ClearQueue();
      break;
    default:
      return;
  }
  ReportAcks();
  if (!Quiet() && callbacks_.event != nullptr) callbacks_.event(user_, event, text);
}

void HostAdapter::Deliver(std::uint32_t token, std::uint32_t argc, const HostWord* args) {
  if (argc < DELIVERY_ARGS || args == nullptr) return;
  const auto* data = reinterpret_cast<const std::uint8_t*>(args[0]);
  const std::size_t counted = args[1] & LOW16_MASK;
  ReportAcks();
  ++stats_.blocks_received;
  if (Quiet() || callbacks_.block == nullptr) return;
  callbacks_.block(user_, static_cast<std::uint16_t>(token & LOW16_MASK), data,
                   counted >= TRAILING_ZERO ? counted - TRAILING_ZERO : 0);
}

void HostAdapter::NoteAck(std::uint16_t token) {
  if (ackCount_ == ACKS_MAX && acksReported_ != 0) {
    // Those reported already make room (a report may be under way further out: it reads on
    // from the moved place).
    std::memmove(acks_, acks_ + acksReported_, (ackCount_ - acksReported_) * sizeof acks_[0]);
    ackCount_ -= acksReported_;
    acksReported_ = 0;
  }
  // Beyond the room the caller cannot be told; the engine's count still has it.
  if (ackCount_ != ACKS_MAX) acks_[ackCount_++] = token;
}

void HostAdapter::Log(std::uint32_t logClass, const char* text) {
  if (!Quiet()) callbacks_.log(user_, logClass, text);
}

std::int32_t HostAdapter::CommManager(std::uint32_t msg) const {
  switch (msg) {
    case MSG_COMM_HANDLE:
      return static_cast<std::int32_t>(callbacks_.write != nullptr ? CHANNEL_HANDLE : NO_CHANNEL);
    case MSG_CONNECTION_KIND:
      return connection_;
    case MSG_LINE_SPEED:
      return static_cast<std::int32_t>(speed_);
    case MSG_RESUME_QUERY:
      return CHANNEL_THERE;
    case MSG_LINE_RELEASED:
      return RESULT_DONE;
    default:
      return NOT_UNDERSTOOD;
  }
}

std::int32_t HostAdapter::RegisterHandler(std::uint32_t, std::uint32_t, ToolHandler, HostWord,
                                          HostWord) {
  return REGISTERED;
}

std::int32_t HostAdapter::UnregisterHandler(std::uint32_t, std::uint32_t, ToolHandler) {
  return RESULT_DONE;
}

std::int32_t HostAdapter::SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                          std::int32_t*, std::uint32_t argc, const HostWord* args) {
  msg &= LOW16_MASK;
  if (cls == CLASS_TOKEN && dest == ID_BROADCAST) {
    Deliver(msg, argc, args);
    return RESULT_DONE;
  }
  if (cls != CLASS_MESSAGE) return NOT_UNDERSTOOD;
  switch (dest) {
    case ID_COMM:
      return CommManager(msg);
    case ID_BROADCAST:
      Announce(msg);
      return RESULT_DONE;
    case ID_ALERT:
      // The alert follows the stop, which has given its text already.
      stopText_ = nullptr;
      return RESULT_DONE;
    default:
      return NOT_UNDERSTOOD;
  }
}

std::int32_t HostAdapter::PostToolMessage(std::uint32_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t, const HostWord*) {
  // Only an onSent callback is posted, and this host gives the engine none.
  return RESULT_DONE;
}

void HostAdapter::SetCommDataCallback(CommDataCallback callback) {
  reading_ = callback != nullptr;
}

void HostAdapter::SetFatalErrorCallback(FatalErrorCallback callback) {
  failing_ = callback != nullptr;
}

std::uint32_t HostAdapter::Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                                      std::uint32_t count) {
  if (handle != CHANNEL_HANDLE || bytes == nullptr || Quiet()) return WRITE_REFUSED;
  // The engine writes whole frames; each carries the acknowledge byte it was built with.
  if (count > OFFSET_ACK) ackWritten_ = bytes[OFFSET_ACK];
  // Behind bytes that wait, these wait too: the channel takes them in order.
  std::size_t took = 0;
  if (held_.Empty()) {
    const long offered = Offer(bytes, count);
    if (offered == WRITE_FAILED) return WRITE_REFUSED;
    took = static_cast<std::size_t>(offered);
  }
  if (took < count && !held_.Append(bytes + took, count - took)) return WRITE_REFUSED;
  return WRITE_TAKEN;
}

long HostAdapter::Offer(const std::uint8_t* bytes, std::size_t count) {
  const int result = callbacks_.write(user_, bytes, count);
  if (!writeCounts_) {
    if (result != 0) return WRITE_FAILED;
    stats_.bytes_written += count;
    return static_cast<long>(count);
  }
  if (result < 0) return WRITE_FAILED;
  const std::size_t took = std::min(static_cast<std::size_t>(result), count);
  stats_.bytes_written += took;
  return static_cast<long>(took);
}

void HostAdapter::Flush_Comm(std::uint32_t, std::uint32_t) {
  // The caller holds whatever was read and not fed; this host holds no input of its own.
}

std::uint32_t HostAdapter::CreateTimerEvent(std::uint32_t, std::uint32_t periodMs, HostWord,
                                            TimerCallback callback) {
  if (callback == nullptr || periodMs == 0) return NO_TIMER;
  // Ids are never 0 and not reused while a timer holds one.
  const auto taken = [this](std::uint32_t id) {
    return std::any_of(timers_, timers_ + timerCount_,
                       [id](const Timer& timer) { return timer.id == id; });
  };
  while (nextTimer_ == NO_TIMER || taken(nextTimer_)) ++nextTimer_;
  // A timer that cannot be kept is not made.
  if (timerCount_ == TIMERS_MAX) return NO_TIMER;
  const std::uint32_t id = nextTimer_++;
  timers_[timerCount_++] = {id, periodMs, AddMs(now_, periodMs), callback};
  return id;
}

void HostAdapter::DeleteTimerEvent(std::uint32_t timerId) {
  Timer* const end = timers_ + timerCount_;
  timerCount_ = static_cast<std::size_t>(
      std::remove_if(timers_, end, [timerId](const Timer& timer) { return timer.id == timerId; }) -
      timers_);
}

void* HostAdapter::IDB_Get(std::uint32_t, std::uint32_t recordId, void* buffer,
                           std::uint32_t* lengthCell, std::uint32_t) {
  if (recordId != INIT_RECORD_ID || buffer == nullptr || lengthCell == nullptr) return nullptr;
  const std::size_t copied = std::min<std::size_t>(*lengthCell, recordLength_);
  if (copied != 0) std::memcpy(buffer, record_, copied);
  *lengthCell = static_cast<std::uint32_t>(recordLength_);
  return buffer;
}

void* HostAdapter::TaggedAlloc(const char*, std::uint32_t size, std::uint32_t) {
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  const bool caller = marking_;
  marking_ = false;
  if (block == nullptr) return nullptr;
  block->prev = nullptr;
  block->next = blocks_;
  if (blocks_ != nullptr) blocks_->prev = block;
  blocks_ = block;
  block->token = markToken_;
  block->callerBlock = caller;
  ++liveBlocks_;
  return block + 1;
}

std::int32_t HostAdapter::TaggedFree(const char*, void* memory) {
  if (memory == nullptr) return RESULT_FAILED;
  BlockHeader* block = static_cast<BlockHeader*>(memory) - 1;
  // The engine counts a DATA frame acknowledged right before it releases it, with no host call
  // between, so the release that follows a count is that block's. Every other release (a stop,
  // a reset, a failed write) leaves the count as it was, whatever the link's state meanwhile.
  const std::uint64_t acknowledged = engine_.Counts().dataAcknowledged;
  if (block->callerBlock && acknowledged != acksNoted_) {
    acksNoted_ = acknowledged;
    NoteAck(block->token);
  }
  if (block->prev != nullptr) block->prev->next = block->next;
  if (block->next != nullptr) block->next->prev = block->prev;
  if (blocks_ == block) blocks_ = block->next;
  --liveBlocks_;
  std::free(block);
  return RESULT_DONE;
}

void HostAdapter::DiagString(std::uint32_t cls, const char* text) {
  if (cls == DIAG_TERMINATION) stopText_ = text;
  if (callbacks_.log != nullptr) Log(cls, text != nullptr ? text : "");
}

void HostAdapter::DiagEvent(std::uint32_t code, const void* block, std::uint32_t length) {
  if (callbacks_.log != nullptr) DiagDetail(code, block, length, nullptr, 0);
}

void HostAdapter::DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                             const void* detail, std::uint32_t detailLength) {
  if (callbacks_.log == nullptr) return;
  char text[describe::DETAIL_TEXT_MAX];
  describe::DescribeDetail(text, sizeof text, code, header, headerLength, detail, detailLength);
  Log(code, text);
}

void HostAdapter::DiagFormat(std::uint32_t two, std::uint32_t, const char* format,
                             std::uint32_t argc, const HostWord* args) {
  if (callbacks_.log == nullptr) return;
  char text[describe::HOST_TEXT_MAX];
  describe::FormatHostText(text, sizeof text, format, argc, args);
  Log(two, text);
}

std::uint32_t HostAdapter::GetTickCount() {
  return static_cast<std::uint32_t>(now_);  // wraps at 2^32 as the system's count does
}

}  // namespace t7::api
