// send_pacer.h: hands a tool's blocks to the module only while few of them wait unsent. The
// module builds a DATA frame, and fixes its acknowledge byte, when it takes the block; a frame
// that then waits in its pending queue carries an old acknowledgement, and while frames wait
// the module answers an ACK request by writing them instead. So blocks wait here, not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "link/constants.h"
#include "runtime/event_loop.h"
#include "runtime/host_tool.h"

namespace t7::runtime {

// A block is handed over only while fewer than this many handed blocks wait to be written.
inline constexpr std::size_t PACE_UNSENT_MAX = 2;
// ... and while fewer than this many are unacknowledged: the window sends them at once.
inline constexpr std::size_t PACE_UNACKNOWLEDGED_MAX = WINDOW_SIZE;

class SendPacer {
 public:
  SendPacer(EventLoop& loop, HostTool& tool);
  ~SendPacer();
  SendPacer(const SendPacer&) = delete;
  SendPacer& operator=(const SendPacer&) = delete;

  // Queue: the block waits until the module may take it; Pump is posted.
  void Queue(std::uint16_t token, std::vector<std::uint8_t> data);
  // Pump: hands over what the limits allow. Call it when the link comes up; it runs by itself
  // after each block written or acknowledged.
  void Pump();
  // LinkEnded: the module forgot the blocks it held (the tool never hears of them again); they
  // stay counted as unacknowledged, but no longer hold back the next link's blocks.
  void LinkEnded();
  // OnProgress: runs on the loop after blocks were handed over, written or acknowledged (room
  // for more input, a redraw).
  void OnProgress(std::function<void()> handler) { onProgress_ = std::move(handler); }

  std::size_t Queued() const { return queue_.size(); }  // not yet handed to the module
  std::uint64_t Handed() const { return handed_; }
  std::uint64_t Sent() const { return sent_; }
  std::uint64_t Acknowledged() const { return acknowledged_; }
  // Every block not acknowledged, wherever it waits: here, in the module, or lost with a link.
  std::uint64_t Unacknowledged() const { return Queued() + (handed_ - acknowledged_); }
  bool Idle() const { return Unacknowledged() == 0; }

 private:
  struct Block {
    std::uint16_t token;
    std::vector<std::uint8_t> data;
  };

  bool MayHand() const;
  void PostPump();

  EventLoop& loop_;
  HostTool& tool_;
  std::deque<Block> queue_;
  std::uint64_t handed_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t acknowledged_ = 0;
  // Blocks of links that ended, never written and never acknowledged.
  std::uint64_t forgottenUnsent_ = 0;
  std::uint64_t forgotten_ = 0;
  std::uint64_t linkEnds_ = 0;  // LinkEnded calls, to see one inside the module's call
  bool pumpPosted_ = false;
  std::function<void()> onProgress_;
  // Callbacks still queued in the module or on the loop when the pacer goes hold this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace t7::runtime
