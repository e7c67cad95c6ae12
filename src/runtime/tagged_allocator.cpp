// tagged_allocator.cpp: blocks from the C heap, each remembered with its allocation tag.
#include "runtime/tagged_allocator.h"

#include <cstdlib>
#include <sstream>

namespace t7::runtime {

// Hands out zeroed heap blocks and keeps every live one in blocks_, by address, with its tag and
// size. Alloc adds the entry and Free removes it, so LiveByTag and LeakReport simply sum up what
// has not been given back. Destruction frees the remaining blocks, so no pointer from Alloc may be
// used after it.
TaggedAllocator::~TaggedAllocator() {
  for (auto& [block, info] : blocks_) std::free(block);
}

void* TaggedAllocator::Alloc(const char* tag, std::uint32_t size) {
  if (size == 0) return nullptr;
  void* block = std::calloc(1, size);
  if (block == nullptr) return nullptr;
  blocks_.emplace(block, Block{tag != nullptr ? tag : "", size});
  return block;
}

bool TaggedAllocator::Free(const char* /*tag*/, void* block) {
  const auto found = blocks_.find(block);
  if (found == blocks_.end()) {
    // Not ours, or freed before: releasing it would corrupt the heap.
    ++badFrees_;
    return false;
  }
  std::free(block);
  blocks_.erase(found);
  return true;
}

std::map<std::string, std::size_t> TaggedAllocator::LiveByTag() const {
  std::map<std::string, std::size_t> live;
  for (const auto& [block, info] : blocks_) ++live[info.tag];
  return live;
}

std::string TaggedAllocator::LeakReport() const {
  std::map<std::string, std::pair<std::size_t, std::uint64_t>> byTag;
  for (const auto& [block, info] : blocks_) {
    // A new tag starts at zero for both: blocks of 100 and 140 bytes under one tag end as count 2
    // and bytes 240.
    auto& [count, bytes] = byTag[info.tag];
    ++count;
    bytes += info.size;
  }
  std::ostringstream out;
  for (const auto& [tag, usage] : byTag) {
    out << usage.first << (usage.first == 1 ? " block (" : " blocks (") << usage.second
        << " bytes) live with tag " << tag << "\n";
  }
  return out.str();
}

}  // namespace t7::runtime
