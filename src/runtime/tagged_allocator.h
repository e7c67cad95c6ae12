// tagged_allocator.h: the host's tagged allocator; counts live blocks per allocation tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace t7::runtime {

class TaggedAllocator {
 public:
  TaggedAllocator() = default;
  ~TaggedAllocator();  // releases what is still live (LeakReport tells about it first)
  TaggedAllocator(const TaggedAllocator&) = delete;
  TaggedAllocator& operator=(const TaggedAllocator&) = delete;

  // Alloc: a zeroed block, or null when size is 0 or memory is short.
  void* Alloc(const char* tag, std::uint32_t size);
  // Free: false, and nothing released, for a block that is not live here. The free tag may
  // differ from the allocation tag (it names the releasing operation).
  bool Free(const char* tag, void* block);

  std::size_t LiveCount() const { return blocks_.size(); }
  // Live blocks per allocation tag; tags with none live are left out.
  std::map<std::string, std::size_t> LiveByTag() const;
  // One line per tag with live blocks ("2 blocks (240 bytes) live with tag t7n001"); empty when
  // nothing is live.
  std::string LeakReport() const;
  std::uint64_t BadFrees() const { return badFrees_; }

 private:
  struct Block {
    std::string tag;
    std::uint32_t size;
  };
  std::unordered_map<void*, Block> blocks_;
  std::uint64_t badFrees_ = 0;
};

}  // namespace t7::runtime
