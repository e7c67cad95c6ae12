/* header_c99.c: the public header as a C99 program sees it, built with every warning an error;
 * header_c99_test.cpp runs it. */
#include "t7/t7.h"

int t7_header_c99_check(void);

static int count_write(void* user, const uint8_t* bytes, size_t length) {
  (void)bytes;
  *(size_t*)user += length;
  return 0;
}

int t7_header_c99_check(void) {
  size_t written = 0;
  t7_callbacks callbacks = T7_CALLBACKS_INIT;
  t7_stats stats = T7_STATS_INIT;
  t7_link* link;
  const uint8_t record[8] = {0};
  callbacks.write = count_write;
  link = t7_link_new(&callbacks, &written);
  if (link == NULL) return 1;
  if (t7_link_open(link, record, sizeof record, 0, T7_CONNECTION_NETWORK, 0) != T7_OK) return 2;
  if (t7_link_stats(link, &stats) != T7_OK || stats.bytes_written != written || written == 0) {
    return 3;
  }
  t7_link_free(link);
  return 0;
}
