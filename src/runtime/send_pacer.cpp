// send_pacer.cpp: blocks wait here until the module's window can write them at once.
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

bool SendPacer::MayHand() const {
  const std::uint64_t unsent = handed_ - sent_ - forgottenUnsent_;
  const std::uint64_t unacknowledged = handed_ - acknowledged_ - forgotten_;
  return unsent < PACE_UNSENT_MAX && unacknowledged < PACE_UNACKNOWLEDGED_MAX;
}

void SendPacer::Pump() {
  bool handed = false;
  while (!queue_.empty() && MayHand()) {
    const Block& block = queue_.front();
    // The module may run either callback before SendBlock returns: count first, undo if refused.
    ++handed_;
    const std::uint64_t linkEndsBefore = linkEnds_;
    const std::int32_t result = tool_.SendBlock(
        block.token, block.data.data(), block.data.size(),
        [this, alive = alive_] {
          if (!*alive) return;
          ++sent_;
          PostPump();
        },
        [this, alive = alive_] {
          if (!*alive) return;
          ++acknowledged_;
          PostPump();
        });
    if (result != SEND_ACCEPTED) {
      // The link is down (an alert says why) or the module is full: the block waits here.
      --handed_;
      if (linkEnds_ != linkEndsBefore) {
        // The link ended inside the call, and LinkEnded counted this block as forgotten.
        --forgottenUnsent_;
        --forgotten_;
      }
      break;
    }
    queue_.pop_front();
    handed = true;
  }
  if (handed && onProgress_) onProgress_();
}

void SendPacer::LinkEnded() {
  ++linkEnds_;
  forgottenUnsent_ = handed_ - sent_;
  forgotten_ = handed_ - acknowledged_;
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
