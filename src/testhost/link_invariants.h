// link_invariants.h: what must hold of a link between any two events, however it came about:
// the re-entry sweep, the fuzzers and the engine's unit tests check the same rules.
#pragma once

#include <string>

#include "link/link.h"
#include "testhost/host_double.h"

namespace t7::testhost {

// QueueFault: empty when each of the three queues is linked both ways and counted right and the
// window holds at most WINDOW_SIZE frames; else what is wrong.
std::string QueueFault(const Link& link);

// TimerFault: empty when the host holds at most one tick timer and one frame timer, and none
// that the link no longer reaches (a tick timer without a channel, a frame timer while
// frameTimer is 0); else what is wrong.
std::string TimerFault(const Link& link, const HostDouble& host);

}  // namespace t7::testhost
