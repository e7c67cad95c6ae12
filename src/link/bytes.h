// bytes.h: the engine's byte copies and comparisons, without the hosted C library's headers. The
// compiler expands them inline or calls memcpy and memcmp, which every build of the engine has:
// the C library on Linux, the module's own routines in QORT7.QOR (win/compiler_routines.cpp).
#pragma once

#include <cstddef>

namespace t7 {

inline void CopyBytes(void* to, const void* from, std::size_t count) {
  __builtin_memcpy(to, from, count);
}

inline bool SameBytes(const void* a, const void* b, std::size_t count) {
  return __builtin_memcmp(a, b, count) == 0;
}

}  // namespace t7
