// held_output.h: bytes the engine wrote that the caller's channel has not taken yet, in order.
// The engine hands over whole frames and takes each as written; what the write callback leaves
// waits here until the caller says the channel is writable again. malloc'd, grown as needed up
// to a bound, freed with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace t7::api {

class HeldOutput {
 public:
  HeldOutput() = default;
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  bool Empty() const { return length_ == 0; }
  std::size_t Length() const { return length_; }
  const std::uint8_t* Bytes() const { return bytes_ + start_; }
  // Append: false when the bound or the memory would be exceeded (nothing appended).
  bool Append(const std::uint8_t* bytes, std::size_t length);
  // Take: the first count bytes are gone.
  void Take(std::size_t count);
  void Clear();

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t length_ = 0;
};

}  // namespace t7::api
