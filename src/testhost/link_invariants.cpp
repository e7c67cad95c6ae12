/*
 * Checks a link's frame queues and the host's live timers for states that contradict each other,
 * and changes neither. QueueFault stops at the first fault, while TimerFault gathers all it finds;
 * for both, an empty string means nothing was found.
 */
#include "testhost/link_invariants.h"

#include <cstddef>
#include <utility>

namespace t7::testhost {

namespace {

// A queue's count is 16 bits; a walk longer than that has found a cycle.
constexpr std::size_t MAX_WALK = 65536;

std::string Fault(const char* queue, const std::string& what) {
  return std::string(queue) + ": " + what;
}

// Compares the ends with the count first, then walks the links from the head. An empty queue
// passes with both ends null and count 0, as the walk is skipped and its totals stay null and 0.
std::string CheckOne(const FrameQueue& queue, const char* name) {
  for (const auto& [end, which] : {std::pair{queue.head, "head"}, std::pair{queue.tail, "tail"}}) {
    // The two sides must agree: a null head with count 2 gives "head is null but count is 2".
    if ((end == nullptr) != (queue.count == 0)) {
      return Fault(name, std::string(which) + (end == nullptr ? " is null" : " is set") +
                             " but count is " + std::to_string(queue.count));
    }
  }
  if (queue.head != nullptr && queue.head->prev != nullptr) return Fault(name, "head has a prev");
  if (queue.tail != nullptr && queue.tail->next != nullptr) return Fault(name, "tail has a next");
  std::size_t linked = 0;
  const QueuedFrame* previous = nullptr;
  for (const QueuedFrame* e = queue.head; e != nullptr; e = e->next) {
    if (++linked > MAX_WALK) return Fault(name, "the links form a cycle");
    // The first element is compared with null, later ones with the element just visited; the
    // number in the message starts at 1.
    if (e->prev != previous) {
      return Fault(name, "element " + std::to_string(linked) + "'s prev is not its predecessor");
    }
    previous = e;
  }
  if (previous != queue.tail) return Fault(name, "the last linked element is not the tail");
  // Reached only when the chain ends at the tail, so a mismatch points at the count: three linked
  // elements with count 2 are reported as "count 2 but 3 linked elements".
  if (linked != queue.count) {
    return Fault(name, "count " + std::to_string(queue.count) + " but " + std::to_string(linked) +
                           " linked elements");
  }
  return {};
}

}  // namespace

std::string QueueFault(const Link& link) {
  for (const auto& [queue, name] : {std::pair{&link.pendingQueue, "pendingQueue"},
                                    std::pair{&link.inFlightQueue, "inFlightQueue"},
                                    std::pair{&link.receivedQueue, "receivedQueue"}}) {
    if (std::string fault = CheckOne(*queue, name); !fault.empty()) return fault;
  }
  // Tested last, once the walk has shown that the count equals the linked frames. Only the
  // in-flight queue is bound by the window; exactly WINDOW_SIZE frames pass.
  if (link.inFlightQueue.count > WINDOW_SIZE) {
    return "inFlightQueue: " + std::to_string(link.inFlightQueue.count) +
           " frames, over the window";
  }
  return {};
}

// Timers are told apart by HostDouble::TimerName, and those with other names are ignored. The
// faults can add up: two tick timers with commHandle 0 give both the count message and the one
// about the channel.
std::string TimerFault(const Link& link, const HostDouble& host) {
  std::size_t ticks = 0;
  std::size_t frameTimers = 0;
  for (const HostDouble::Timer& timer : host.timers()) {
    const std::string name = host.TimerName(timer);
    if (name == NAME_ON_TICK) ++ticks;
    if (name == NAME_ON_FRAME_TIMER) ++frameTimers;
  }
  std::string fault;
  if (ticks > 1) fault += std::to_string(ticks) + " tick timers; ";
  if (link.commHandle == 0 && ticks != 0) fault += "a tick timer without a channel; ";
  if (frameTimers > 1) fault += std::to_string(frameTimers) + " frame timers; ";
  if (link.frameTimer == 0 && frameTimers != 0) fault += "a frame timer out of reach; ";
  return fault;
}

}  // namespace t7::testhost
