// compiler_routines.cpp: the routines that the compiler may call on its own, for a module file
// that links no C or C++ runtime: the C library's block copies, fills and comparisons, and the
// operator delete that a virtual destructor's vtable entry names. Built without the compiler's
// builtins and loop-to-call patterns (src/win/CMakeLists.txt), so that these loops do not turn
// into calls of themselves.
#include <cstddef>

extern "C" {

void* memcpy(void* to, const void* from, std::size_t count) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < count; ++i) d[i] = s[i];
  return to;
}

void* memmove(void* to, const void* from, std::size_t count) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (d < s) {
    for (std::size_t i = 0; i < count; ++i) d[i] = s[i];
  } else {
    // Backwards, so that an overlapping source is read before it is overwritten.
    for (std::size_t i = count; i != 0; --i) d[i - 1] = s[i - 1];
  }
  return to;
}

void* memset(void* block, int value, std::size_t count) {
  auto* d = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < count; ++i) d[i] = static_cast<unsigned char>(value);
  return block;
}

int memcmp(const void* a, const void* b, std::size_t count) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (std::size_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

// The deleting destructor in HostServices' vtable names the sized form; the module deletes
// nothing (its host object lives in static storage), so a call of either can only be a fault.
void operator delete(void*) noexcept {
  __builtin_trap();
}
void operator delete(void*, std::size_t) noexcept {
  __builtin_trap();
}
