// peer_adapter.h: one t7_peer: the service's engine (the one `t7 serve` runs) behind the C API.
//
// Re-entry: the engine calls its application in the middle of its own work, and it is not made to
// be entered again from there. So what it reports (blocks, acknowledgements, events) and the
// bytes it writes are queued, and the callbacks run from the queue once the engine has returned;
// a call made from inside a callback runs the engine at once and queues what it reports behind
// what waits already, which the outermost delivery then hands on in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/service_engine.h"
#include "t7/peer.h"

namespace t7::api {

class PeerAdapter : service::ServiceApp {
 public:
  PeerAdapter(const t7_peer_callbacks& callbacks, void* user);
  ~PeerAdapter() override;
  PeerAdapter(const PeerAdapter&) = delete;
  PeerAdapter& operator=(const PeerAdapter&) = delete;

  // Enter, Leave: around every call; Leave is true when the peer was freed inside and this was
  // the outermost call, so the caller releases it now.
  void Enter() { ++depth_; }
  bool Leave();
  // Free: true when the peer can go now; false inside a call (it goes when that returns).
  bool Free();

  int Feed(const std::uint8_t* bytes, std::size_t length);
  int Send(std::uint16_t token, const std::uint8_t* data, std::size_t length);
  int Tick(std::uint64_t nowMs);
  std::uint64_t NextDeadline() const;
  int Room(std::size_t bytes);
  bool WantsRoom() const { return engine_.WantsToSend(); }
  int StopTaking();
  int End();
  int State() const;
  void Stats(t7_peer_stats& stats) const;

 private:
  enum class Kind : std::uint8_t { kWrite, kBlock, kAcked, kEvent };
  // Item: one report waiting for its callback, its bytes behind it (and a zero byte after them).
  struct Item {
    Item* next;
    Kind kind;
    int code;             // Event: T7_PEER_EVENT_...
    std::uint16_t token;  // Block
    std::size_t length;   // bytes, or Acked: the count
    std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  };

  // service::ServiceApp: each report is queued.
  void OnLinkUp(service::ServiceEngine& engine) override;
  void OnBlock(service::ServiceEngine& engine, std::span<const std::uint8_t> payload) override;
  void OnAcked(service::ServiceEngine& engine, std::size_t count) override;
  void OnGameLeft(service::ServiceEngine& engine) override;
  void OnGameReturned(service::ServiceEngine& engine) override;
  void OnClosed(service::ServiceEngine& engine, service::CloseReason reason) override;

  void Queue(Kind kind, int code, std::uint16_t token, std::span<const std::uint8_t> bytes,
             std::size_t count = 0);
  // Finish: after the engine ran: its bytes queued, then the queue delivered. The call's result:
  // T7_ERR_WRITE when the channel refused bytes, T7_ERR_NO_MEMORY when a report found no room.
  int Finish();
  void QueueOutput();  // the engine's bytes so far, as one write
  void Deliver();
  // Ending: the peer ends with text (no room for a report, bytes refused): the engine closes, and
  // the end is reported after what was queued before it.
  void Ending(const char* text);
  service::Millis Now() const { return static_cast<service::Millis>(nowMs_ - originMs_); }

  t7_peer_callbacks callbacks_;
  void* user_;
  service::ServiceEngine engine_;
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
  const char* endText_ = nullptr;  // the end, not yet reported
  bool endReported_ = false;
  int failure_ = T7_OK;  // what went wrong during this call's delivery
  bool delivering_ = false;
  bool clockSet_ = false;
  std::uint64_t originMs_ = 0;  // the caller's time of the first tick: the engine's 0
  std::uint64_t nowMs_ = 0;
  std::uint64_t blocksReceived_ = 0;
  std::uint64_t bytesWritten_ = 0;
  int depth_ = 0;
  bool freed_ = false;
};

}  // namespace t7::api
