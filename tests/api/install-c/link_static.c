/* link_static.c: the installed library from C: a link opened on a channel that counts what it is
 * given writes the INIT frame, its counters read back, and the library's version is the
 * headers'. Prints the version. */
#include <stdio.h>
#include <string.h>
#include <t7/t7.h>

struct channel {
  size_t bytes;
  int first;
};

static int take(void* user, const uint8_t* bytes, size_t length) {
  struct channel* c = user;
  if (c->bytes == 0 && length != 0) c->first = bytes[0];
  c->bytes += length;
  return 0;
}

int main(void) {
  struct channel c = {0, -1};
  t7_callbacks callbacks = T7_CALLBACKS_INIT;
  t7_stats stats = T7_STATS_INIT;
  const uint8_t record[16] = {0};
  t7_link* link;
  callbacks.write = take;
  link = t7_link_new(&callbacks, &c);
  if (link == NULL ||
      t7_link_open(link, record, sizeof record, 0, T7_CONNECTION_NETWORK, 0) != T7_OK ||
      c.first != 'Z') {
    fprintf(stderr, "link_static_c: no INIT frame written\n");
    return 1;
  }
  if (t7_link_stats(link, &stats) != T7_OK || stats.bytes_written != c.bytes) {
    fprintf(stderr, "link_static_c: the counters do not say what was written\n");
    return 1;
  }
  t7_link_free(link);
  if (t7_version_number() != T7_VERSION_NUMBER || strcmp(t7_version(), T7_VERSION) != 0) {
    fprintf(stderr, "link_static_c: library %s, headers %s\n", t7_version(), T7_VERSION);
    return 1;
  }
  printf("%s\n", t7_version());
  return 0;
}
