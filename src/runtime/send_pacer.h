// send_pacer.h: a tool's blocks on the loop, handed to the module by the pacing rule that the
// library follows too (pacing/pace_rule.h): few of them unsent, room in the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "pacing/pace_rule.h"
#include "runtime/event_loop.h"
#include "runtime/host_tool.h"

namespace t7::runtime {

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
  std::uint64_t Handed() const { return count_.handed(); }
  std::uint64_t Sent() const { return count_.sent(); }
  std::uint64_t Acknowledged() const { return count_.acknowledged(); }
  // Every block not acknowledged, wherever it waits: here, in the module, or lost with a link.
  std::uint64_t Unacknowledged() const { return Queued() + (Handed() - Acknowledged()); }
  bool Idle() const { return Unacknowledged() == 0; }

 private:
  struct Block {
    std::uint16_t token;
    std::vector<std::uint8_t> data;
  };

  void PostPump();

  EventLoop& loop_;
  HostTool& tool_;
  std::deque<Block> queue_;
  pacing::PaceCount count_;
  bool pumpPosted_ = false;
  std::function<void()> onProgress_;
  // Callbacks still queued in the module or on the loop when the pacer goes hold this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace t7::runtime
