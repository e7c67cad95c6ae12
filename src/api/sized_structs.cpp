// sized_structs.cpp: the caller's growing structures read and filled by their size.
#include "api/sized_structs.h"

#include <cstddef>
#include <cstring>

namespace t7::api {
namespace {

using Callback = void (*)();

// Every callback is a pointer of the same size after the size field, so a size that stops inside
// a pointer covers the pointers before it alone.
static_assert(offsetof(t7_callbacks, write) == sizeof(Callback) &&
              sizeof(t7_callbacks) % sizeof(Callback) == 0);
static_assert(offsetof(t7_peer_callbacks, write) == sizeof(Callback) &&
              sizeof(t7_peer_callbacks) % sizeof(Callback) == 0);
constexpr std::size_t CALLBACKS_REQUIRED = sizeof(std::size_t) + sizeof(Callback);
constexpr std::size_t STATS_REQUIRED = sizeof(std::size_t);

bool AllZero(const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// AdoptPointers: a callbacks structure of ownSize bytes (own, set to its defaults already) from
// the caller's of size `size`, pointer by pointer.
bool AdoptPointers(const void* given, std::size_t size, void* own, std::size_t ownSize) {
  if (size < CALLBACKS_REQUIRED) return false;
  const auto* bytes = static_cast<const unsigned char*>(given);
  if (size > ownSize && !AllZero(bytes + ownSize, size - ownSize)) return false;
  const std::size_t covered = (size < ownSize ? size : ownSize) / sizeof(Callback);
  std::memcpy(static_cast<unsigned char*>(own) + sizeof(std::size_t), bytes + sizeof(std::size_t),
              covered * sizeof(Callback) - sizeof(std::size_t));
  return true;
}

// FillBytes: the counters of full (fullSize bytes) that the size at the head of out covers.
bool FillBytes(const void* full, std::size_t fullSize, void* out) {
  std::size_t size = 0;
  std::memcpy(&size, out, sizeof size);
  if (size < STATS_REQUIRED) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  const std::size_t known = size < fullSize ? size : fullSize;
  std::memcpy(bytes + STATS_REQUIRED, static_cast<const unsigned char*>(full) + STATS_REQUIRED,
              known - STATS_REQUIRED);
  if (size > fullSize) std::memset(bytes + fullSize, 0, size - fullSize);
  return true;
}

}  // namespace

bool AdoptCallbacks(const t7_callbacks& given, t7_callbacks& own) {
  own = t7_callbacks T7_CALLBACKS_INIT;
  return AdoptPointers(&given, given.size, &own, sizeof own);
}

bool FillStats(const t7_stats& full, t7_stats& out) {
  return FillBytes(&full, sizeof full, &out);
}

bool AdoptPeerCallbacks(const t7_peer_callbacks& given, t7_peer_callbacks& own) {
  own = t7_peer_callbacks T7_PEER_CALLBACKS_INIT;
  return AdoptPointers(&given, given.size, &own, sizeof own);
}

bool FillPeerStats(const t7_peer_stats& full, t7_peer_stats& out) {
  return FillBytes(&full, sizeof full, &out);
}

}  // namespace t7::api
