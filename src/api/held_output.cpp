// held_output.cpp: the bytes that wait for the caller's channel.
#include "api/held_output.h"

#include <cstdlib>
#include <cstring>

#include "t7/t7.h"

namespace t7::api {
namespace {

constexpr std::size_t HELD_FIRST = 1024;  // the first allocation: a few frames
// Beyond this the caller has not drained its channel for far longer than the link's own
// resends and probes take to fill it: the write fails and the link ends.
constexpr std::size_t HELD_MAX = T7_HELD_OUTPUT_MAX;

}  // namespace

HeldOutput::~HeldOutput() {
  std::free(bytes_);
}

bool HeldOutput::Append(const std::uint8_t* bytes, std::size_t length) {
  if (length > HELD_MAX - length_) return false;
  if (start_ + length_ + length > capacity_) {
    // Room at the front first; then a larger block.
    if (start_ != 0) {
      std::memmove(bytes_, bytes_ + start_, length_);
      start_ = 0;
    }
    if (length_ + length > capacity_) {
      std::size_t capacity = capacity_ != 0 ? capacity_ : HELD_FIRST;
      while (capacity < length_ + length) capacity *= 2;
      auto* grown = static_cast<std::uint8_t*>(std::realloc(bytes_, capacity));
      if (grown == nullptr) return false;
      bytes_ = grown;
      capacity_ = capacity;
    }
  }
  std::memcpy(bytes_ + start_ + length_, bytes, length);
  length_ += length;
  return true;
}

void HeldOutput::Take(std::size_t count) {
  start_ += count;
  length_ -= count;
  if (length_ == 0) start_ = 0;
}

void HeldOutput::Clear() {
  start_ = 0;
  length_ = 0;
}

}  // namespace t7::api
