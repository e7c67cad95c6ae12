// block_queue.cpp: the ring of the caller's blocks.
#include "api/block_queue.h"

#include <cstdlib>
#include <cstring>

namespace t7::api {

BlockQueue::~BlockQueue() {
  std::free(slots_);
}

bool BlockQueue::Reserve() {
  if (allocated_ == capacity_) return true;
  // The held blocks move to the front of the new ring.
  auto* slots = static_cast<Block*>(std::malloc(capacity_ * sizeof(Block)));
  if (slots == nullptr) return false;
  for (std::size_t i = 0; i < count_; ++i) slots[i] = slots_[(head_ + i) % allocated_];
  std::free(slots_);
  slots_ = slots;
  allocated_ = capacity_;
  head_ = 0;
  return true;
}

bool BlockQueue::SetCapacity(std::size_t capacity) {
  if (capacity < count_ || capacity == 0) return false;
  const std::size_t before = capacity_;
  capacity_ = capacity;
  // Storage follows at once only when blocks are held; else with the next block.
  if (slots_ == nullptr || count_ == 0) {
    std::free(slots_);
    slots_ = nullptr;
    allocated_ = 0;
    head_ = 0;
    return true;
  }
  if (Reserve()) return true;
  capacity_ = before;
  return false;
}

int BlockQueue::Push(std::uint16_t token, const std::uint8_t* data, std::size_t length) {
  if (Full()) return T7_ERR_FULL;
  if (!Reserve()) return T7_ERR_NO_MEMORY;
  Block& block = slots_[(head_ + count_) % allocated_];
  block.token = token;
  block.length = static_cast<std::uint8_t>(length);
  if (length != 0) std::memcpy(block.data, data, length);
  ++count_;
  return T7_OK;
}

void BlockQueue::Pop() {
  head_ = (head_ + 1) % allocated_;
  --count_;
}

void BlockQueue::PopBack() {
  --count_;
}

void BlockQueue::Clear() {
  head_ = 0;
  count_ = 0;
  ++generation_;
}

}  // namespace t7::api
