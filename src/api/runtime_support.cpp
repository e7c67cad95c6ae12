// runtime_support.cpp: what compiled C++ still names that a C++ runtime would give, for a library
// that links the C library alone (the version script and the archive's partial link keep these
// from any program's). The library allocates with malloc and destroys a link in place, so the
// operator delete of a virtual destructor's vtable entry and the pure virtual call's entry are
// never reached but by a fault.
#include <cstddef>

void operator delete(void*) noexcept {
  __builtin_trap();
}
void operator delete(void*, std::size_t) noexcept {
  __builtin_trap();
}

extern "C" void __cxa_pure_virtual() {
  __builtin_trap();
}
