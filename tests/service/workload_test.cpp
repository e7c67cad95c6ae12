// Workload blocks and the checker that finds lost, repeated, reordered and damaged blocks.
#include "service/workload.h"

#include <gtest/gtest.h>

namespace t7::service {
namespace {

TEST(Workload, BlocksCarryTheirNumber) {
  const auto payload = MakeWorkloadPayload(0x0102, 42, WORKLOAD_DATA_BYTES);
  ASSERT_EQ(payload.size(), MAX_DATA_PAYLOAD);
  EXPECT_EQ(payload[0], 0x02);
  EXPECT_EQ(payload[1], 0x01);
  const std::span data = std::span(payload).subspan(TOKEN_BYTES);
  EXPECT_EQ(WorkloadIndex(data), 42u);
  // As the module delivers it: with a zero byte after the data.
  std::vector<std::uint8_t> delivered(data.begin(), data.end());
  delivered.push_back(0);
  EXPECT_EQ(WorkloadIndex(delivered), 42u);
  delivered[50] ^= 1;
  EXPECT_FALSE(WorkloadIndex(delivered));
}

TEST(Workload, CheckerTellsEachFault) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> order;
    bool complete;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}, true},     {"lost", {0, 1, 3}, false},
      {"repeated", {0, 1, 1, 2, 3}, false}, {"reordered", {0, 2, 1, 3}, false},
      {"short", {0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    BlockChecker checker(4);
    for (std::uint64_t i : c.order) checker.Check(MakeWorkloadData(i, 30));
    EXPECT_EQ(checker.Complete(), c.complete) << c.name;
    EXPECT_EQ(checker.Describe().empty(), c.complete) << c.name;
  }
  BlockChecker damaged(1);
  damaged.Check(std::vector<std::uint8_t>{'x'});
  EXPECT_EQ(damaged.damaged(), 1u);
}

}  // namespace
}  // namespace t7::service
