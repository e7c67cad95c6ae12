// peer_fixture.cpp: the peer's recorder and the pair on the simulated line.
#include "peer_fixture.h"

#include <gtest/gtest.h>

#include "server/service_connection.h"

namespace t7::api::testing {
namespace {

constexpr std::uint32_t LINE_BPS = 1000000;
constexpr line::Nanos LINE_LATENCY = 10 * line::NANOS_PER_MS;

PeerRecorder& Of(void* user) {
  return *static_cast<PeerRecorder*>(user);
}

// The callbacks run this hook last, after their own recording, and touch nothing of the peer
// afterwards, so the hook may free the peer; rec lives outside it.
void Inside(PeerRecorder& rec, int kind) {
  if (rec.inside) rec.inside(kind);
}

int OnWrite(void* user, const std::uint8_t* bytes, std::size_t length) {
  PeerRecorder& rec = Of(user);
  // Refused bytes are neither recorded nor put on the line; the negative result alone tells the
  // peer.
  if (rec.refuseWrites) return -1;
  rec.written.insert(rec.written.end(), bytes, bytes + length);
  // The bytes go on the line before the hook runs, so a peer freed from inside its own write has
  // still sent them.
  if (rec.onWrite) rec.onWrite(bytes, length);
  Inside(rec, kInWrite);
  return 0;
}

void OnBlock(void* user, std::uint16_t token, const std::uint8_t* data, std::size_t length) {
  PeerRecorder& rec = Of(user);
  EXPECT_EQ(data[length], 0) << "a zero byte follows the data";
  rec.blocks.push_back({token, std::string(reinterpret_cast<const char*>(data), length)});
  Inside(rec, kInBlock);
}

void OnEvent(void* user, int event, const std::uint8_t* data, std::size_t length) {
  PeerRecorder& rec = Of(user);
  rec.events.push_back({event, std::string(reinterpret_cast<const char*>(data), length)});
  Inside(rec, kInEvent);
}

void OnAcked(void* user, std::size_t count) {
  PeerRecorder& rec = Of(user);
  rec.acked += count;
  Inside(rec, kInAcked);
}

}  // namespace

t7_peer_callbacks PeerRecorder::Callbacks() {
  t7_peer_callbacks callbacks = T7_PEER_CALLBACKS_INIT;
  callbacks.write = OnWrite;
  callbacks.block = OnBlock;
  callbacks.event = OnEvent;
  callbacks.acked = OnAcked;
  return callbacks;
}

bool PeerRecorder::Saw(int event) const {
  for (const Event& e : events) {
    if (e.event == event) return true;
  }
  return false;
}

line::LineConfig PeerPair::Clean() {
  line::LineConfig config;
  config.bitsPerSecond = LINE_BPS;
  config.latency = LINE_LATENCY;
  return config;
}

PeerPair::PeerPair(const line::LineConfig& line) : line_(line) {
  const t7_callbacks linkCallbacks = Recorder::Callbacks();
  link_ = t7_link_new(&linkCallbacks, &linkRec);
  const t7_peer_callbacks peerCallbacks = PeerRecorder::Callbacks();
  peer_ = t7_peer_new(&peerCallbacks, &peerRec);
  // Both onWrite hooks must be set before t7_link_open below, which writes the INIT frame during
  // the call; otherwise those bytes would never reach the line.
  linkRec.onWrite = [this](const std::uint8_t* bytes, std::size_t length) {
    line_.aToB.Send({bytes, length}, static_cast<line::Nanos>(now) * line::NANOS_PER_MS);
  };
  peerRec.onWrite = [this](const std::uint8_t* bytes, std::size_t length) {
    line_.bToA.Send({bytes, length}, static_cast<line::Nanos>(now) * line::NANOS_PER_MS);
  };
  t7_link_tick(link_, now);
  t7_peer_tick(peer_, now);
  const Bytes init = InitRecord();
  opened = t7_link_open(link_, init.data(), init.size(), 0, T7_CONNECTION_NETWORK, 0);
}

PeerPair::~PeerPair() {
  t7_link_free(link_);
  // peer_ is null after Disown, and t7_peer_free accepts null.
  t7_peer_free(peer_);
}

void PeerPair::Step() {
  ++now;
  const auto at = static_cast<line::Nanos>(now) * line::NANOS_PER_MS;
  t7_link_tick(link_, now);
  // The null check is repeated before each use of the peer, because a callback inside the call
  // before may have freed it and called Disown.
  if (peer_ != nullptr) t7_peer_tick(peer_, now);
  // Paced as `t7 serve` paces its engine: DATA only while the modem's buffer holds less than a
  // frame, so that each frame carries the ack byte of the moment it leaves.
  if (peer_ != nullptr) {
    const std::size_t waiting = line_.bToA.Queued(at);
    const std::size_t pace = service::DEFAULT_PACE_BYTES;
    // The room is what is left below the pace: with a pace of 300 bytes, say, and 120 waiting, it
    // is 180; at 300 or more it is 0, where the unsigned subtraction could wrap.
    t7_peer_room(peer_, waiting < pace ? pace - waiting : 0);
  }
  arrived_.clear();
  line_.aToB.Receive(at, arrived_);
  if (peer_ != nullptr && !arrived_.empty()) t7_peer_feed(peer_, arrived_.data(), arrived_.size());
  arrived_.clear();
  line_.bToA.Receive(at, arrived_);
  if (!arrived_.empty()) t7_link_feed(link_, arrived_.data(), arrived_.size());
}

// done is asked before each step and once more at the end, so it may run again after it was true,
// and a condition met by the last step still counts. Callers that send from inside it must bear
// that.
bool PeerPair::RunUntil(const std::function<bool()>& done, std::uint64_t ms) {
  for (const std::uint64_t end = now + ms; now < end && !done();) Step();
  return done();
}

}  // namespace t7::api::testing
