// send_pacer.cpp: blocks wait on the loop until the pacing rule lets the module take them.
#include "runtime/send_pacer.h"

#include <utility>

namespace t7::runtime {

SendPacer::SendPacer(EventLoop& loop, HostTool& tool) : loop_(loop), tool_(tool) {}

SendPacer::~SendPacer() {
  *alive_ = false;
}

void SendPacer::Queue(std::uint16_t token, std::vector<std::uint8_t> data) {
  queue_.push_back({token, std::move(data)});
  PostPump();
}

void SendPacer::Pump() {
  bool handed = false;
  while (!queue_.empty() && count_.MayHand()) {
    const Block& block = queue_.front();
    // The module may run either callback before SendBlock returns: count first, undo if refused.
    count_.Handed();
    const std::int32_t result = tool_.SendBlock(
        block.token, block.data.data(), block.data.size(),
        [this, alive = alive_] {
          if (!*alive) return;
          count_.Sent();
          PostPump();
        },
        [this, alive = alive_] {
          if (!*alive) return;
          count_.Acknowledged();
          PostPump();
        });
    if (result != SEND_ACCEPTED) {
      // The link is down (an alert says why) or the module is full: the block waits here.
      count_.Unhand();
      break;
    }
    queue_.pop_front();
    handed = true;
  }
  if (handed && onProgress_) onProgress_();
}

void SendPacer::LinkEnded() {
  count_.LinkEnded();
}

void SendPacer::PostPump() {
  if (pumpPosted_) return;
  pumpPosted_ = true;
  // Later, never inside the module's own call.
  loop_.Post([this, alive = alive_] {
    if (!*alive) return;
    pumpPosted_ = false;
    Pump();
    if (onProgress_) onProgress_();
  });
}

}  // namespace t7::runtime
