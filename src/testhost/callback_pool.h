// callback_pool.h: a fixed pool of distinct plain functions that stand for host callbacks.
//
// A script's cb:NAME must be a real function pointer without arguments (the module may keep it
// and call it much later), and the same name must be the same pointer for the whole script. The
// pool holds CALLBACK_POOL_SIZE template-generated functions; function i calls
// HostDouble::RunPooledCallback(i) on the current double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/host_services.h"

namespace t7::testhost {

inline constexpr std::size_t CALLBACK_POOL_SIZE = 256;

// PooledCallback: function index of the pool, or null when index is not below the pool's size.
HostCallback PooledCallback(std::size_t index);

// PooledCallbackIndex: which pool function address is, if any.
std::optional<std::size_t> PooledCallbackIndex(std::uintptr_t address);

}  // namespace t7::testhost
