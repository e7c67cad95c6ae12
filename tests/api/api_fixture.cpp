// api_fixture.cpp: the recorder's callbacks and the two ways of joining a link to a far end.
#include "api_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "service/services.h"

namespace t7::api::testing {
namespace {

constexpr std::size_t INIT_RECORD_BYTES = 64;
constexpr char INIT_PRODUCT[] = "KELVORA";
constexpr int PUMP_ROUNDS_MAX = 10000;  // a pair that never settles fails instead of hanging
constexpr std::uint64_t TICK_EVERY_MS = 10;

// Valid only because both fixtures pass the address of their rec as the link's user pointer.
Recorder& Of(void* user) {
  return *static_cast<Recorder*>(user);
}

// A refusal returns -1 and records nothing. With take set, its result goes back to the link and
// only the bytes taken are passed on: if it returns 4 for 10 bytes, onWrite sees the first 4.
int OnWrite(void* user, const std::uint8_t* bytes, std::size_t length) {
  Recorder& rec = Of(user);
  if (rec.refuseWrites) return -1;
  if (rec.take) {
    const int took = rec.take(length);
    if (took > 0 && rec.onWrite) rec.onWrite(bytes, static_cast<std::size_t>(took));
    return took;
  }
  if (rec.onWrite) rec.onWrite(bytes, length);
  return 0;
}

// Reads one byte past the data on purpose, to check the terminator. The block is recorded before
// the hook runs.
void OnBlock(void* user, std::uint16_t token, const std::uint8_t* data, std::size_t length) {
  Recorder& rec = Of(user);
  EXPECT_EQ(data[length], 0) << "a zero byte follows the data";
  rec.blocks.push_back({token, std::string(reinterpret_cast<const char*>(data), length)});
  if (rec.afterBlock) rec.afterBlock(rec.blocks.back());
}

// Keeps a null text apart from an empty one. Event 3 sets bit 3 of seen; numbers outside 0 to 31
// would overrun the shift and are kept only in events.
void OnEvent(void* user, int event, const char* text) {
  Recorder& rec = Of(user);
  rec.events.push_back({event, text != nullptr ? text : "", text != nullptr});
  if (event >= 0 && event < 32) rec.seen |= 1u << event;
  if (rec.afterEvent) rec.afterEvent(event);
}

void OnAcked(void* user, std::uint16_t token) {
  Recorder& rec = Of(user);
  rec.acks.push_back(token);
  if (rec.afterAck) rec.afterAck(token);
}

void OnLog(void* user, std::uint32_t logClass, const char* text) {
  Of(user).logs.emplace_back(logClass, text);
}

}  // namespace

// The name fills the first 7 bytes, without its terminator, and the other 57 stay zero.
Bytes InitRecord() {
  Bytes record(INIT_RECORD_BYTES, 0);
  std::memcpy(record.data(), INIT_PRODUCT, std::strlen(INIT_PRODUCT));
  return record;
}

t7_callbacks Recorder::Callbacks(bool log) {
  t7_callbacks callbacks = T7_CALLBACKS_INIT;
  callbacks.write = OnWrite;
  callbacks.block = OnBlock;
  callbacks.event = OnEvent;
  callbacks.acked = OnAcked;
  callbacks.log = log ? OnLog : nullptr;
  return callbacks;
}

// Answers from the seen bits, so an event outside 0 to 31 gives false even if it was recorded.
bool Recorder::Saw(int event) const {
  return event >= 0 && event < 32 && ((seen >> event) & 1u) != 0;
}

// Without an app the service echoes. The recorder's hook is in place before the link exists, and
// the first tick sets the link's clock before any opening.
MemoryPair::MemoryPair(std::unique_ptr<service::ServiceApp> app, bool log,
                       std::size_t callbacksSize)
    : service(service::ServiceConfig{}, 0),
      app_(app != nullptr ? std::move(app) : std::make_unique<service::EchoService>()) {
  service.SetApp(app_.get());
  rec.onWrite = [this](const std::uint8_t* bytes, std::size_t length) {
    written.insert(written.end(), bytes, bytes + length);
    if (connected) toService_.insert(toService_.end(), bytes, bytes + length);
  };
  t7_callbacks callbacks = Recorder::Callbacks(log);
  // May be smaller than the real struct: the pointers beyond it stay set, but the link must ignore
  // them.
  callbacks.size = callbacksSize;
  link_ = t7_link_new(&callbacks, &rec);
  t7_link_tick(link_, now);
}

// The link goes first, while the recorder it points to still exists.
MemoryPair::~MemoryPair() {
  t7_link_free(link_);
}

int MemoryPair::Open() {
  const Bytes record = InitRecord();
  return t7_link_open(link_, record.data(), record.size(), 0, T7_CONNECTION_NETWORK, 0);
}

// False if the opening is refused or if it is still unanswered once the pair settles.
bool MemoryPair::OpenUp() {
  if (Open() != T7_OK) return false;
  Pump();
  return t7_link_state(link_) == T7_STATE_UP;
}

// Repeats full exchanges until a round moves nothing. No time passes here; that takes Advance.
void MemoryPair::Pump() {
  for (int round = 0; round < PUMP_ROUNDS_MAX; ++round) {
    if (!Step(SIZE_MAX)) return;
  }
  ADD_FAILURE() << "the link and the service did not settle";
}

// One round, with at most piece bytes each way: 8 waiting bytes and a piece of 3 take three
// rounds. A piece of 0 would report movement without making any.
bool MemoryPair::Step(std::size_t piece) {
  bool moved = false;
  // Takes the bytes out of the queue before they are delivered, so replies added during delivery
  // cannot disturb them.
  const auto take = [piece](Bytes& from) {
    const std::size_t count = std::min(piece, from.size());
    Bytes taken(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count));
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count));
    return taken;
  };
  if (!toService_.empty()) {
    const Bytes bytes = take(toService_);
    service.OnBytes(bytes.data(), bytes.size(), static_cast<service::Millis>(now));
    moved = true;
  }
  // Collected even if the service got no bytes, since OnTime may have produced output.
  const Bytes out = service.TakeOutput();
  toLink_.insert(toLink_.end(), out.begin(), out.end());
  if (!toLink_.empty()) {
    const Bytes bytes = take(toLink_);
    t7_link_feed(link_, bytes.data(), bytes.size());
    moved = true;
  }
  return moved;
}

// The last step is cut to fit: 25 ms in steps of 10 end at 10, 20 and 25. A step of 0 would never
// finish.
void MemoryPair::Advance(std::uint64_t ms, std::uint64_t stepMs) {
  const std::uint64_t end = now + ms;
  while (now < end) {
    now = std::min(end, now + stepMs);
    t7_link_tick(link_, now);
    service.OnTime(static_cast<service::Millis>(now));
    Pump();
  }
}

LinkOnChannel::LinkOnChannel(runtime::EventLoop& loop, runtime::Channel& channel)
    : loop_(loop), channel_(channel) {
  rec.onWrite = [this](const std::uint8_t* bytes, std::size_t length) {
    channel_.Write(bytes, length);
  };
  const t7_callbacks callbacks = Recorder::Callbacks();
  link_ = t7_link_new(&callbacks, &rec);
  // The handlers use link_, so they are set after it is made and before the channel starts.
  channel_.SetDataHandler(
      [this](const std::uint8_t* bytes, std::size_t count) { t7_link_feed(link_, bytes, count); });
  channel_.SetEndHandler([this](const std::string& text) { t7_link_fail(link_, text.c_str()); });
  channel_.Start();
  t7_link_tick(link_, loop_.Now());
  ticker_ = loop_.StartTimer(TICK_EVERY_MS, true, [this] { t7_link_tick(link_, loop_.Now()); });
}

// Timer and handlers go before the link, which they would otherwise call after it is freed.
LinkOnChannel::~LinkOnChannel() {
  loop_.CancelTimer(ticker_);
  channel_.SetDataHandler({});
  channel_.SetEndHandler({});
  t7_link_free(link_);
}

// Only a serial channel has a line speed to report; others pass 0.
int LinkOnChannel::Open() {
  const Bytes record = InitRecord();
  const bool serial = channel_.Kind() == runtime::ChannelKind::kSerial;
  return t7_link_open(link_, record.data(), record.size(), 0,
                      serial ? T7_CONNECTION_SERIAL : T7_CONNECTION_NETWORK,
                      serial ? channel_.LineSpeed() : 0);
}

}  // namespace t7::api::testing
