// queue_check.h: the invariants of the link's three frame queues, checked by the fuzz targets
// after every event. A queue whose count disagrees with its links is a fault however it came.
#pragma once

#include <string>

#include "link/link.h"

namespace t7::fuzz {

// QueueFault: empty when every queue of link holds its invariants; else what is wrong, for the
// crash report.
std::string QueueFault(const Link& link);

// CheckQueues: aborts with the fault when a queue is broken.
void CheckQueues(const Link& link, const char* where);

}  // namespace t7::fuzz
