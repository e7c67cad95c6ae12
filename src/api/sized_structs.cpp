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
constexpr std::size_t CALLBACKS_REQUIRED = offsetof(t7_callbacks, write) + sizeof(Callback);
constexpr std::size_t STATS_REQUIRED = sizeof(t7_stats::size);

bool AllZero(const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool AdoptCallbacks(const t7_callbacks& given, t7_callbacks& own) {
  const std::size_t size = given.size;
  if (size < CALLBACKS_REQUIRED) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&given);
  if (size > sizeof own && !AllZero(bytes + sizeof own, size - sizeof own)) return false;
  own = t7_callbacks T7_CALLBACKS_INIT;
  const std::size_t covered = (size < sizeof own ? size : sizeof own) / sizeof(Callback);
  std::memcpy(reinterpret_cast<unsigned char*>(&own) + sizeof own.size, bytes + sizeof own.size,
              covered * sizeof(Callback) - sizeof own.size);
  return true;
}

bool FillStats(const t7_stats& full, t7_stats& out) {
  const std::size_t size = out.size;
  if (size < STATS_REQUIRED) return false;
  auto* bytes = reinterpret_cast<unsigned char*>(&out);
  const std::size_t known = size < sizeof full ? size : sizeof full;
  std::memcpy(bytes + STATS_REQUIRED,
              reinterpret_cast<const unsigned char*>(&full) + STATS_REQUIRED,
              known - STATS_REQUIRED);
  if (size > sizeof full) std::memset(bytes + sizeof full, 0, size - sizeof full);
  return true;
}

}  // namespace t7::api
