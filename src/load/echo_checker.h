// echo_checker.h: what a load block carries, and the check that each link's echoes come back
// exactly once, in order and unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace t7::load {

// FillBlock: `length` (at least PAYLOAD_MIN) bytes for block `seq` handed over at `sentNs`.
void FillBlock(std::uint32_t seq, std::uint64_t sentNs, std::uint8_t* data, std::size_t length);

enum class Echo {
  kInOrder,     // the next block expected
  kDuplicate,   // a block already echoed, or one that came after a later one
  kOutOfOrder,  // a later block than the next expected: those between are missing so far
  kNeverSent,   // a sequence number this link has not sent
  kCorrupt      // another length, or a byte differs from what was sent
};

const char* EchoName(Echo echo);

// EchoChecker: one per link. Check takes each echoed block and the count of blocks sent.
class EchoChecker {
 public:
  struct Result {
    Echo echo;
    std::uint64_t sentNs;  // when the block was handed over (not for kCorrupt or kNeverSent)
  };
  // Check: an echo of `length` bytes, where blocks of `expected` bytes were sent, `sent` of them.
  Result Check(const std::uint8_t* data, std::size_t length, std::size_t expected,
               std::uint32_t sent);
  // Received: distinct blocks echoed (in order, or ahead of order).
  std::uint32_t Received() const { return received_; }

 private:
  std::uint32_t next_ = 0;
  std::uint32_t received_ = 0;
};

}  // namespace t7::load
