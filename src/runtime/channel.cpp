// channel.cpp: what every channel shares: held input while paused, one report of the end.
#include "runtime/channel.h"

#include <algorithm>
#include <utility>

namespace t7::runtime {
namespace {
// Bytes held while the module does not read; more is dropped, since the module flushes the
// channel when it takes it again.
constexpr std::size_t HELD_INPUT_LIMIT = 64 * 1024;
}  // namespace

Channel::~Channel() {
  *alive_ = false;
}

void Channel::Deliver(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  if (paused_ || !held_.empty()) {
    // Held bytes go first, so that order is kept after a resume.
    const std::size_t room = HELD_INPUT_LIMIT - std::min(HELD_INPUT_LIMIT, held_.size());
    held_.insert(held_.end(), bytes, bytes + std::min(room, count));
    if (!paused_) PostHeld();
    return;
  }
  Delivering(bytes, count);
  if (onData_) onData_(bytes, count);
}

void Channel::PostHeld() {
  if (deliveryPosted_) return;
  deliveryPosted_ = true;
  loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || !*alive.lock()) return;
    deliveryPosted_ = false;
    if (paused_ || held_.empty()) return;
    std::vector<std::uint8_t> bytes;
    bytes.swap(held_);
    Delivering(bytes.data(), bytes.size());
    if (onData_) onData_(bytes.data(), bytes.size());
  });
}

void Channel::ResumeReading() {
  if (!paused_) return;
  paused_ = false;
  if (!held_.empty()) PostHeld();
  OnReadingResumed();
}

void Channel::DropInput() {
  held_.clear();
  DropSystemInput();
}

void Channel::WatchWritten(std::size_t mark) {
  writtenMark_ = mark;
  watchingWritten_ = true;
  if (BytesWaiting() > mark) {
    OnWatchWritten(mark);
    return;
  }
  // Met already: from the loop all the same, never inside the writer's own call.
  if (writtenPosted_) return;
  writtenPosted_ = true;
  loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || !*alive.lock()) return;
    writtenPosted_ = false;
    Written();
  });
}

void Channel::Written() {
  if (ended_) watchingWritten_ = false;
  if (!watchingWritten_ || BytesWaiting() > writtenMark_) return;
  watchingWritten_ = false;
  if (onWritten_) onWritten_();
}

void Channel::ReportEnd(const std::string& text) {
  if (ended_) return;
  ended_ = true;
  endText_ = text;
  // Always from the loop, never from inside a call that the module made.
  loop_.Post([this, text, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || !*alive.lock()) return;
    if (onEnd_) onEnd_(text);
  });
}

}  // namespace t7::runtime
