// runtime_support.cpp: what compiled C++ may call that a C++ runtime would give, for a library
// that links the C library alone: operator new and delete over malloc and free (the library's
// own: the version script and the archive's partial link keep them from any program's), and the
// trap of a pure virtual call. The library itself allocates with malloc; these serve the vtable's
// deleting destructor and the log's descriptions while they build std::string texts.
#include <cstddef>
#include <cstdlib>

void* operator new(std::size_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  // Nothing may be thrown from here, and no caller looks for a null.
  if (block == nullptr) std::abort();
  return block;
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

extern "C" void __cxa_pure_virtual() {
  std::abort();
}
