// block_queue.h: the caller's blocks that the link has taken and not yet handed to the engine,
// oldest first, in one ring of fixed slots. The storage is malloc'd when the first block comes
// (so an unused link holds none) and freed with the queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "t7/t7.h"

namespace t7::api {

class BlockQueue {
 public:
  struct Block {
    std::uint16_t token;
    std::uint8_t length;
    std::uint8_t data[T7_MAX_BLOCK];
  };

  BlockQueue() = default;
  ~BlockQueue();
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // SetCapacity: the most blocks held; false (and nothing changed) when below what is held or
  // when no memory is left for what is held.
  bool SetCapacity(std::size_t capacity);
  std::size_t Capacity() const { return capacity_; }
  std::size_t Count() const { return count_; }
  bool Full() const { return count_ == capacity_; }
  bool Empty() const { return count_ == 0; }

  // Push: a copy of the block at the back. T7_OK, T7_ERR_FULL or T7_ERR_NO_MEMORY.
  int Push(std::uint16_t token, const std::uint8_t* data, std::size_t length);
  const Block& Front() const { return slots_[head_]; }
  void Pop();
  void PopBack();
  // Clear: every block goes; Generation changes, so that a walk over the queue that a callback
  // interrupted knows its front is gone.
  void Clear();
  std::uint32_t Generation() const { return generation_; }

 private:
  bool Reserve();

  Block* slots_ = nullptr;  // capacity_ slots once a block was held, else null
  std::size_t capacity_ = T7_QUEUE_BLOCKS_DEFAULT;
  std::size_t allocated_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint32_t generation_ = 0;
};

}  // namespace t7::api
