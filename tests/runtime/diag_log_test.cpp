// The log's reading of frames: the fixed return frame by its name, NAK reasons by theirs.
#include "runtime/diag_log.h"

#include <gtest/gtest.h>

#include "link/constants.h"
#include "service_double.h"

namespace t7::runtime {
namespace {

// The name must come out for the full length and for one byte less, since a logged frame may lack
// its final byte.
TEST(DiagLogFrames, TheReturnFrameIsNamedNotReadAsAGameFrame) {
  for (std::size_t count :
       {std::size_t{RETURN_FRAME_LENGTH}, std::size_t{RETURN_FRAME_LENGTH - 1}}) {
    const std::string text = DescribeFrame(RETURN_FRAME, count);
    // Searching backwards from position 0 can match only at the very start, so the text must begin
    // with the name.
    EXPECT_EQ(text.rfind("RETURN_FRAME", 0), 0u) << text;
    EXPECT_EQ(text.find("len="), std::string::npos) << text;
  }
}

TEST(DiagLogFrames, NakReasonsAreNamedInTheLogAndTheCounters) {
  const test::Bytes nak =
      test::ServiceFrame(FRAME_NAK, SEQ_FIRST, SEQ_FIRST, {NAK_OUT_OF_SEQUENCE});
  // The entry gives the reason's number as well as its name.
  EXPECT_NE(DescribeFrame(nak.data(), nak.size()).find("reason=2 (out of sequence)"),
            std::string::npos);
  LinkCounters counters;
  counters.naksReceived[NAK_BAD_CRC] = 3;
  counters.naksReceived[NAK_FRAME_TIMEOUT] = 1;
  EXPECT_NE(counters.Summary().find("NAKs received: bad CRC 3, frame timeout 1\n"),
            std::string::npos)
      << counters.Summary();
  EXPECT_EQ(NakReasonName(NAK_TOO_LONG), "too long");
  // A code without a name of its own falls back to its number, so an unknown reason still shows
  // up.
  EXPECT_EQ(NakReasonName(9), "reason 9");
}

}  // namespace
}  // namespace t7::runtime
