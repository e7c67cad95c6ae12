/* headers.c: the public header in whatever C standard it is compiled as, every warning an error:
 * the growing structures' initialisers included. */
#include <t7/t7.h>

int t7_headers_check(void);

int t7_headers_check(void) {
  t7_callbacks callbacks = T7_CALLBACKS_INIT;
  t7_stats stats = T7_STATS_INIT;
  return (int)(callbacks.size + stats.size) + (T7_VERSION_NUMBER > 0);
}
