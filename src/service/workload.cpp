// workload.cpp: numbered blocks and their checker.
#include "service/workload.h"

#include <algorithm>
#include <cstdio>

#include "link/frame.h"

namespace t7::service {
namespace {

constexpr std::uint8_t DIGIT_ZERO = '0';
constexpr std::uint8_t SEPARATOR = ' ';
constexpr std::uint8_t FILLER_FIRST = 'a';
constexpr std::uint64_t FILLER_LETTERS = 26;
constexpr std::uint64_t DECIMAL = 10;

// The letter depends on block and position, so neighbouring blocks differ at each filler position.
// Block 27 at position 9 gives 36 % 26 = 10, the letter 'k'.
std::uint8_t Filler(std::uint64_t index, std::size_t position) {
  return static_cast<std::uint8_t>(FILLER_FIRST + (index + position) % FILLER_LETTERS);
}

}  // namespace

std::vector<std::uint8_t> MakeWorkloadData(std::uint64_t index, std::size_t dataBytes) {
  // A smaller dataBytes is raised to the digit count, so the number always has room. Block 27 with
  // 12 bytes becomes "00000027 klm".
  std::vector<std::uint8_t> data(std::max<std::size_t>(dataBytes, WORKLOAD_INDEX_DIGITS));
  std::uint64_t rest = index;
  // Fills the digits from the last to the first, which leaves leading zeros. Digits beyond the
  // field are dropped, so an index must fit it to read back as itself.
  for (std::size_t i = WORKLOAD_INDEX_DIGITS; i-- > 0;) {
    data[i] = static_cast<std::uint8_t>(DIGIT_ZERO + rest % DECIMAL);
    rest /= DECIMAL;
  }
  if (data.size() > WORKLOAD_INDEX_DIGITS) data[WORKLOAD_INDEX_DIGITS] = SEPARATOR;
  for (std::size_t i = WORKLOAD_INDEX_DIGITS + 1; i < data.size(); ++i) data[i] = Filler(index, i);
  return data;
}

std::vector<std::uint8_t> MakeWorkloadPayload(std::uint16_t token, std::uint64_t index,
                                              std::size_t dataBytes) {
  std::vector<std::uint8_t> payload(TOKEN_BYTES);
  WriteToken(payload.data(), token);
  const auto data = MakeWorkloadData(index, dataBytes);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

std::optional<std::uint64_t> WorkloadIndex(std::span<const std::uint8_t> data) {
  // Only one zero is removed; a second one remains and fails the checks below.
  if (!data.empty() && data.back() == 0) data = data.first(data.size() - 1);
  if (data.size() < WORKLOAD_INDEX_DIGITS) return std::nullopt;
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < WORKLOAD_INDEX_DIGITS; ++i) {
    if (data[i] < DIGIT_ZERO || data[i] >= DIGIT_ZERO + DECIMAL) return std::nullopt;
    index = index * DECIMAL + (data[i] - DIGIT_ZERO);
  }
  // Data that ends right after the digits is valid and has neither separator nor letters.
  if (data.size() > WORKLOAD_INDEX_DIGITS && data[WORKLOAD_INDEX_DIGITS] != SEPARATOR) {
    return std::nullopt;
  }
  for (std::size_t i = WORKLOAD_INDEX_DIGITS + 1; i < data.size(); ++i) {
    // The letters are computed from the number just read, so they also check the digits: if 27
    // arrives as 28, 'l' is expected at position 9 where 'k' stands.
    if (data[i] != Filler(index, i)) return std::nullopt;
  }
  return index;
}

// next_ is the number due. Arrivals 0, 1, 3, 2 count two delivered, then 3 as reordered, which
// moves next_ to 4, and then 2 as a duplicate, because any number below next_ counts as one.
void BlockChecker::Check(std::span<const std::uint8_t> data) {
  const auto index = WorkloadIndex(data);
  char fault[96];
  if (!index) {
    // next_ stays, since the damaged block's number is unknown; if its successor follows, that one
    // counts as reordered.
    ++damaged_;
    std::snprintf(fault, sizeof fault, "a damaged block after block %llu",
                  static_cast<unsigned long long>(next_));
  } else if (*index < next_) {
    ++duplicates_;
    std::snprintf(fault, sizeof fault, "block %llu again after block %llu",
                  static_cast<unsigned long long>(*index),
                  static_cast<unsigned long long>(next_ - 1));
  } else if (*index > next_) {
    ++reordered_;
    std::snprintf(fault, sizeof fault, "block %llu where block %llu was due",
                  static_cast<unsigned long long>(*index), static_cast<unsigned long long>(next_));
    // Continues after the block that came early, so one gap is counted once and not again for each
    // later block.
    next_ = *index + 1;
  } else {
    ++delivered_;
    ++next_;
    return;
  }
  // Later faults are often consequences of the first, so only the first text is kept.
  if (firstFault_.empty()) firstFault_ = fault;
}

bool BlockChecker::Complete() const {
  // The count must match exactly: blocks beyond the expected number make this false too.
  return Faultless() && delivered_ == expected_;
}

std::string BlockChecker::Describe() const {
  if (!firstFault_.empty()) return firstFault_;
  if (delivered_ != expected_) {
    return std::to_string(delivered_) + " of " + std::to_string(expected_) + " blocks arrived";
  }
  return {};
}

}  // namespace t7::service
