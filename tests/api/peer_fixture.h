// peer_fixture.h: a t7_peer and a t7_link of the C API wired to each other in one process, with
// no socket, through the simulated line on a virtual clock, and what each end's callbacks report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "line/line_sim.h"
#include "t7/t7.h"

namespace t7::api::testing {

// PeerRecorder: what one peer's callbacks report, and hooks that run inside them (re-entry).
struct PeerRecorder {
  struct Event {
    int event;
    std::string data;
  };
  std::vector<Event> events;
  std::vector<Recorder::Block> blocks;
  std::size_t acked = 0;
  Bytes written;
  bool refuseWrites = false;
  std::function<void(const std::uint8_t*, std::size_t)> onWrite;  // where the bytes go
  std::function<void(int kind)> inside;  // runs inside every callback: kind is a PeerCallback

  static t7_peer_callbacks Callbacks();
  bool Saw(int event) const;
};

// The callbacks, for the hook.
enum PeerCallback { kInWrite, kInBlock, kInEvent, kInAcked };

// PeerPair: a link and a peer on either end of the simulated line, the peer paced by the line's
// transmit buffer; the link opens at once.
class PeerPair {
 public:
  explicit PeerPair(const line::LineConfig& line = Clean());
  ~PeerPair();
  PeerPair(const PeerPair&) = delete;
  PeerPair& operator=(const PeerPair&) = delete;

  static line::LineConfig Clean();

  t7_link* link() { return link_; }
  t7_peer* peer() { return peer_; }
  // Step: one ms passes: both ends tick and are fed what arrived.
  void Step();
  // RunUntil: steps until done or ms have passed; done's last answer.
  bool RunUntil(const std::function<bool()>& done, std::uint64_t ms);
  // Disown: the peer was freed elsewhere (from inside a callback, say).
  void Disown() { peer_ = nullptr; }

  Recorder linkRec;
  PeerRecorder peerRec;
  std::uint64_t now = 1000;  // not 0: the peer's clock starts at its first tick
  int opened = T7_OK;        // what t7_link_open answered

 private:
  line::LineSimulator line_;
  t7_link* link_;
  t7_peer* peer_;
  Bytes arrived_;
};

}  // namespace t7::api::testing
