// runtime_support.cpp: what compiled C++ still names that a C++ runtime would give, for a library
// that links the C library alone (the version script and the archive's partial link keep these
// from any program's). A link lives in memory of the C library's and is destroyed in place; the
// far end's engine keeps its queues in the standard containers, whose memory comes from here,
// over malloc. Built without exceptions, a container has no way to report that memory ran out,
// so an allocation that fails stops the program here, as the standard library itself does when
// exceptions are off; the peer's own memory (the peer, what it reports) is checked and answered
// with T7_ERR_NO_MEMORY. The pure virtual call's entry is never reached but by a fault.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void OutOfMemory() {
  __builtin_trap();
}

void* Allocate(std::size_t size) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) OutOfMemory();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

// What the containers call for a size beyond any memory (they check it before they allocate).
namespace std {
void __throw_bad_alloc() {
  OutOfMemory();
}
void __throw_bad_array_new_length() {
  OutOfMemory();
}
void __throw_length_error(const char*) {
  OutOfMemory();
}
}  // namespace std

extern "C" void __cxa_pure_virtual() {
  __builtin_trap();
}
