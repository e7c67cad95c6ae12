/*
 * Supplies argument-free function pointers that still know which callback they stand for: each is
 * a template instance with its index built in, and a call hands that index to the current
 * HostDouble, or returns 0 when there is none.
 */
#include "testhost/callback_pool.h"

#include <array>
#include <utility>

#include "testhost/callback_names.h"
#include "testhost/host_double.h"

namespace t7::testhost {

namespace {

template <std::size_t I>
std::int32_t T7_CALL PoolFunction() {
  HostDouble* host = HostDouble::Current();
  return host == nullptr ? 0 : host->RunPooledCallback(I);
}

template <std::size_t... I>
constexpr std::array<HostCallback, sizeof...(I)> MakePool(std::index_sequence<I...>) {
  return {&PoolFunction<I>...};
}

const std::array<HostCallback, CALLBACK_POOL_SIZE> POOL =
    MakePool(std::make_index_sequence<CALLBACK_POOL_SIZE>());

}  // namespace

HostCallback PooledCallback(std::size_t index) {
  return index < POOL.size() ? POOL[index] : nullptr;
}

// The inverse of PooledCallback, by linear search.
std::optional<std::size_t> PooledCallbackIndex(std::uintptr_t address) {
  for (std::size_t i = 0; i < POOL.size(); ++i) {
    if (FunctionAddress(POOL[i]) == address) return i;
  }
  return std::nullopt;
}

}  // namespace t7::testhost
