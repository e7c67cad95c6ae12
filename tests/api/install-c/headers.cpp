// headers.cpp: both public headers in whatever C++ standard this is compiled as, every warning
// an error.
#include <t7/t7.h>

#include <t7/link.hpp>

int t7_headers_check();

int t7_headers_check() {
  t7_callbacks callbacks = T7_CALLBACKS_INIT;
  t7_stats stats = T7_STATS_INIT;
  static_assert(T7_VERSION_NUMBER > 0, "a version number");
  return static_cast<int>(callbacks.size + stats.size);
}
