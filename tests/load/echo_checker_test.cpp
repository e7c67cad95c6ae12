// The echo check of one link: every block back once, in order and unchanged, or the fault is
// named.
#include "load/echo_checker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "load/load_constants.h"

namespace t7::load {
namespace {

constexpr std::size_t BYTES = 40;

std::vector<std::uint8_t> Block(std::uint32_t seq, std::uint64_t sentNs = 0) {
  std::vector<std::uint8_t> data(BYTES);
  FillBlock(seq, sentNs, data.data(), data.size());
  return data;
}

struct Case {
  std::string what;
  std::vector<std::uint32_t> echoes;  // sequence numbers in the order they come back
  std::vector<Echo> verdicts;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.what;
}

class EchoOrder : public ::testing::TestWithParam<Case> {};

TEST_P(EchoOrder, EachEchoGetsItsVerdict) {
  const Case& c = GetParam();
  constexpr std::uint32_t SENT = 5;
  EchoChecker checker;
  std::vector<Echo> got;
  for (const std::uint32_t seq : c.echoes) {
    const auto block = Block(seq);
    got.push_back(checker.Check(block.data(), block.size(), BYTES, SENT).echo);
  }
  EXPECT_EQ(got, c.verdicts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoOrder,
    ::testing::Values(Case{"in order", {0, 1, 2}, {Echo::kInOrder, Echo::kInOrder, Echo::kInOrder}},
                      Case{"duplicated",
                           {0, 1, 1, 2},
                           {Echo::kInOrder, Echo::kInOrder, Echo::kDuplicate, Echo::kInOrder}},
                      Case{"swapped",
                           {0, 2, 1, 3},
                           {Echo::kInOrder, Echo::kOutOfOrder, Echo::kDuplicate, Echo::kInOrder}},
                      Case{"first one missing", {1, 2}, {Echo::kOutOfOrder, Echo::kInOrder}},
                      Case{"not sent yet", {0, 5}, {Echo::kInOrder, Echo::kNeverSent}}),
    kit::ByWhat());

TEST(EchoChecker, CountsDistinctBlocksAndGivesBackTheSendingTime) {
  EchoChecker checker;
  const auto first = Block(0, 123456789012ULL);
  const auto result = checker.Check(first.data(), first.size(), BYTES, 1);
  EXPECT_EQ(result.echo, Echo::kInOrder);
  EXPECT_EQ(result.sentNs, 123456789012ULL);
  checker.Check(first.data(), first.size(), BYTES, 1);
  EXPECT_EQ(checker.Received(), 1u);
}

TEST(EchoChecker, AChangedByteOrLengthIsCorrupt) {
  EchoChecker checker;
  auto changed = Block(0);
  changed[BYTES - 1] ^= 1;
  EXPECT_EQ(checker.Check(changed.data(), changed.size(), BYTES, 1).echo, Echo::kCorrupt);
  const auto block = Block(0);
  EXPECT_EQ(checker.Check(block.data(), block.size() - 1, BYTES, 1).echo, Echo::kCorrupt);
  EXPECT_EQ(checker.Check(block.data(), PAYLOAD_MIN - 1, PAYLOAD_MIN - 1, 1).echo, Echo::kCorrupt);
  // A corrupt echo does not count as the block: the real one is still expected.
  EXPECT_EQ(checker.Check(block.data(), block.size(), BYTES, 1).echo, Echo::kInOrder);
  // The pattern depends on the block: another block's bytes under this number are corrupt.
  auto mixed = Block(1);
  const auto other = Block(2);
  std::copy(other.begin() + PAYLOAD_MIN, other.end(), mixed.begin() + PAYLOAD_MIN);
  EXPECT_EQ(checker.Check(mixed.data(), mixed.size(), BYTES, 3).echo, Echo::kCorrupt);
}

}  // namespace
}  // namespace t7::load
