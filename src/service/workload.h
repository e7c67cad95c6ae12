// workload.h: numbered blocks that a sender generates and a receiver checks: every block exactly
// once and in order. Block i's data is its number as eight decimal digits, a space, and letters
// that depend on i, so a damaged, repeated or reordered block is told apart from the right one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/service_constants.h"

namespace t7::service {

// MakeWorkloadData: the data of block index, dataBytes long (at least the index digits).
std::vector<std::uint8_t> MakeWorkloadData(std::uint64_t index, std::size_t dataBytes);
// MakeWorkloadPayload: token (low byte first) followed by the block's data: a DATA payload.
std::vector<std::uint8_t> MakeWorkloadPayload(std::uint16_t token, std::uint64_t index,
                                              std::size_t dataBytes);
// WorkloadIndex: the block number in data, or none when data is not an intact workload block.
// A single trailing zero byte (the module's delivery adds one) is allowed.
std::optional<std::uint64_t> WorkloadIndex(std::span<const std::uint8_t> data);

// BlockChecker: checks one direction's blocks as they arrive.
class BlockChecker {
 public:
  explicit BlockChecker(std::uint64_t expected = 0) : expected_(expected) {}
  void SetExpected(std::uint64_t expected) { expected_ = expected; }
  // Check: one delivered block's data (without the token).
  void Check(std::span<const std::uint8_t> data);

  std::uint64_t delivered() const { return delivered_; }  // blocks received in order
  std::uint64_t duplicates() const { return duplicates_; }
  std::uint64_t reordered() const { return reordered_; }  // arrived ahead of a missing one
  std::uint64_t damaged() const { return damaged_; }
  // Complete: all expected blocks arrived, each once, in order, none damaged.
  bool Complete() const;
  bool Faultless() const { return duplicates_ == 0 && reordered_ == 0 && damaged_ == 0; }
  std::string Describe() const;  // the first fault, or "" when none

 private:
  std::uint64_t expected_;
  std::uint64_t next_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t duplicates_ = 0;
  std::uint64_t reordered_ = 0;
  std::uint64_t damaged_ = 0;
  std::string firstFault_;
};

}  // namespace t7::service
