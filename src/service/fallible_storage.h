// fallible_storage.h: the engine's storage over malloc, whose growth answers false when memory
// runs out instead of throwing, so that the engine ends its link with a named reason and runs in
// a library built without exceptions. Empty, neither holds any memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace t7::service {

// GrownCapacity: the room to grow to for at least `wanted` (doubling, from `least`).
inline std::size_t GrownCapacity(std::size_t capacity, std::size_t wanted, std::size_t least) {
  std::size_t grown = capacity < least ? least : capacity;
  while (grown < wanted) grown *= 2;
  return grown;
}

// Bytes: a growing byte buffer; the bytes stay as they were when a growth fails.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept { Take(other); }
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      Take(other);
    }
    return *this;
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { std::free(data_); }

  // Assign: these bytes in place of the ones held. Room that must grow for them is just their
  // size: a copy of a whole payload is not appended to, and a short one needs no more.
  bool Assign(std::span<const std::uint8_t> bytes) {
    size_ = 0;
    if (bytes.size() > capacity_ && !Resize(bytes.size())) return false;
    return Append(bytes.data(), bytes.size());
  }
  bool Append(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return true;  // nothing to hold: no room needed, none may exist yet
    std::uint8_t* room = Grow(count);
    if (room == nullptr) return false;
    std::memcpy(room, bytes, count);
    return true;
  }
  // Grow: count (at least 1) more bytes at the end, unset; their start, or null when no memory
  // is left.
  std::uint8_t* Grow(std::size_t count) {
    if (size_ + count > capacity_ && !Resize(GrownCapacity(capacity_, size_ + count, LEAST))) {
      return nullptr;
    }
    std::uint8_t* room = data_ + size_;
    size_ += count;
    return room;
  }
  void EraseFront(std::size_t count) {
    if (count >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data_, data_ + count, size_ - count);
    size_ -= count;
  }
  void Clear() { size_ = 0; }
  // Release: the bytes and their room go.
  void Release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }

 private:
  static constexpr std::size_t LEAST = 64;
  // Resize: room for capacity bytes; false, the bytes as they were, when no memory is left.
  bool Resize(std::size_t capacity) {
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
    if (grown == nullptr) return false;
    data_ = grown;
    capacity_ = capacity;
    return true;
  }
  void Take(Bytes& other) {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Ring: a double-ended queue in one growing ring of T (moved without throwing); a push that
// finds no memory leaves the ring as it was and answers false.
template <typename T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    std::free(items_);
  }

  bool PushBack(T&& item) {
    if (!Room()) return false;
    new (Slot(size_)) T(std::move(item));
    ++size_;
    return true;
  }
  bool PushFront(T&& item) {
    if (!Room()) return false;
    head_ = (head_ + capacity_ - 1) % capacity_;
    new (Slot(0)) T(std::move(item));
    ++size_;
    return true;
  }
  void PopFront() {
    Slot(0)->~T();
    head_ = (head_ + 1) % capacity_;
    --size_;
  }
  void PopBack() {
    Slot(size_ - 1)->~T();
    --size_;
  }
  // EraseAt: the item at i goes; the ones after it move up.
  void EraseAt(std::size_t i) {
    for (; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
    PopBack();
  }
  void clear() {
    while (size_ != 0) PopBack();
    head_ = 0;
  }
  // Release: an empty ring gives back its room, so that a queue that has drained holds none;
  // one that holds items keeps it.
  void Release() {
    if (size_ != 0) return;
    std::free(items_);
    items_ = nullptr;
    head_ = capacity_ = 0;
  }
  // room: the bytes of the ring's slots, used or not.
  std::size_t room() const { return capacity_ * sizeof(T); }

  T& operator[](std::size_t i) { return *Slot(i); }
  const T& operator[](std::size_t i) const { return *Slot(i); }
  T& front() { return *Slot(0); }
  const T& front() const { return *Slot(0); }
  T& back() { return *Slot(size_ - 1); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Iteration in order, for range-for.
  template <typename Owner, typename Item>
  struct Iterator {
    Owner* ring;
    std::size_t i;
    Item& operator*() const { return (*ring)[i]; }
    Iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i != other.i; }
  };
  Iterator<const Ring, const T> begin() const { return {this, 0}; }
  Iterator<const Ring, const T> end() const { return {this, size_}; }

 private:
  static constexpr std::size_t LEAST = 4;
  T* Slot(std::size_t i) const { return items_ + (head_ + i) % capacity_; }
  // Room: space for one more item, moving the items into a larger ring when full.
  bool Room() {
    if (size_ < capacity_) return true;
    const std::size_t capacity = GrownCapacity(capacity_, size_ + 1, LEAST);
    auto* grown = static_cast<T*>(std::malloc(capacity * sizeof(T)));
    if (grown == nullptr) return false;
    for (std::size_t i = 0; i < size_; ++i) {
      new (grown + i) T(std::move(*Slot(i)));
      Slot(i)->~T();
    }
    std::free(items_);
    items_ = grown;
    capacity_ = capacity;
    head_ = 0;
    return true;
  }
  T* items_ = nullptr;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace t7::service
