// Targets of t7 load: the loopback range only, in the address forms the other verbs take.
#include "load/load_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "load/load_run.h"
#include "load/process_probe.h"

namespace t7::load {
namespace {

// Checks how load targets are parsed, how many source addresses a number of links needs, and how a
// process is sampled. Target cases sit in tables: each text goes through ParseTarget, and the
// result is compared as numbers with the first octet in the top byte, or the error is searched for
// its reason. The process tests read one made-up stat line, then the running test itself.
TEST(LoadTarget, LoopbackAddressesAreTaken) {
  struct Case {
    const char* text;
    std::uint32_t address;
    std::uint16_t port;
  };
  for (const Case c :
       {Case{"tcp:127.0.0.1:5190", 0x7F000001, 5190}, Case{"127.1.2.3:1", 0x7F010203, 1},
        Case{"localhost:65535", 0x7F000001, 65535}}) {
    Target target;
    std::string error;
    ASSERT_TRUE(ParseTarget(c.text, &target, &error)) << c.text << ": " << error;
    EXPECT_EQ(target.address, c.address) << c.text;
    EXPECT_EQ(target.port, c.port) << c.text;
  }
}

TEST(LoadTarget, OtherAddressesAndBadPortsAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  for (const Case c : {Case{"tcp:10.0.0.1:5190", "not on the loopback range"},
                       Case{"tcp:128.0.0.1:5190", "not on the loopback range"},
                       Case{"tcp:[::1]:5190", "not on the loopback range"},
                       Case{"tcp:example.org:80", "not on the loopback range"},
                       Case{"tcp:127.0.0.1:0", "not a port"}, Case{"127.0.0.1:70000", "not a port"},
                       Case{"127.0.0.1:", "not a port"}, Case{"5190", "not an address"}}) {
    Target target;
    std::string error;
    EXPECT_FALSE(ParseTarget(c.text, &target, &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
  }
}

TEST(LoadTarget, SourceAddressesCoverTheLinks) {
  EXPECT_EQ(SourcesNeeded(1, 25000), 1u);
  EXPECT_EQ(SourcesNeeded(25000, 25000), 1u);
  EXPECT_EQ(SourcesNeeded(25001, 25000), 2u);
  // Rounded up: three sources carry 76230 links, four carry 101640.
  EXPECT_EQ(SourcesNeeded(100000, 25410), 4u);
  EXPECT_EQ(SourcesNeeded(10, 0), 1u);  // the port range could not be read
}

TEST(ProcessProbe, CpuTicksAreReadAfterTheName) {
  std::uint64_t ticks = 0;
  // A name with spaces and parentheses; utime 7 and stime 5 are fields 14 and 15.
  ASSERT_TRUE(
      ParseStatCpuTicks("42 (t7 (serve) x) S 1 42 42 0 -1 4194560 100 0 0 0 7 5 0 0 20", &ticks));
  EXPECT_EQ(ticks, 12u);
  // The name is closed here, but the text stops at field 5, well before the ticks.
  EXPECT_FALSE(ParseStatCpuTicks("42 (cut short) S 1 2", &ticks));
  EXPECT_FALSE(ParseStatCpuTicks("no name at all", &ticks));
}

TEST(ProcessProbe, ThisProcessCanBeSampledAndAMissingOneIsNamed) {
  std::string error;
  const ProcessSample self = SampleProcess(::getpid(), &error);
  EXPECT_TRUE(self.ok) << error;
  EXPECT_GT(self.rssKb, 0u);
  EXPECT_GE(self.hwmKb, self.rssKb);
  // Far above the highest process id Linux hands out, so no process can have it.
  const ProcessSample gone = SampleProcess(0x7FFFFFF0, &error);
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(error.find("is process"), std::string::npos) << error;
}

}  // namespace
}  // namespace t7::load
