// The link counters' summary: NAK reasons by their names.
#include "runtime/link_counters.h"

#include <gtest/gtest.h>

#include "link/constants.h"

namespace t7::runtime {
namespace {

TEST(LinkCountersSummary, NakReasonsAreNamedInTheSummary) {
  LinkCounters counters;
  counters.naksReceived[NAK_BAD_CRC] = 3;
  counters.naksReceived[NAK_FRAME_TIMEOUT] = 1;
  EXPECT_NE(counters.Summary().find("NAKs received: bad CRC 3, frame timeout 1\n"),
            std::string::npos)
      << counters.Summary();
}

}  // namespace
}  // namespace t7::runtime
