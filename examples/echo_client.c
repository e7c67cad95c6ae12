/* echo_client.c: each line of standard input goes as a block to a T7 service on TCP; each block
 * that comes back is printed as a line. Usage: echo_client ADDRESS PORT (an IPv4 address). */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <t7/t7.h>
#include <time.h>
#include <unistd.h>

struct client {
  int sock, up, stopped, full; /* full: the link's queue refused a block; room is announced */
  unsigned long sent, echoed;
};

static uint64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

static int on_write(void* user, const uint8_t* bytes, size_t length) {
  struct client* c = user;
  return send(c->sock, bytes, length, MSG_NOSIGNAL) == (ssize_t)length ? 0 : -1;
}

static void on_block(void* user, uint16_t token, const uint8_t* data, size_t length) {
  struct client* c = user;
  printf("%04X %.*s\n", token, (int)length, (const char*)data);
  fflush(stdout);
  c->echoed++;
}

static void on_event(void* user, int event, const char* text) {
  struct client* c = user;
  if (event == T7_EVENT_UP) c->up = 1;
  if (event == T7_EVENT_SEND_ROOM) c->full = 0;
  if (event == T7_EVENT_STOPPED) c->stopped = 1;
  if (text != NULL) fprintf(stderr, "echo_client: %s\n", text);
}

int main(int argc, char** argv) {
  if (argc != 3) return fprintf(stderr, "usage: echo_client ADDRESS PORT\n"), 2;
  /* The library in use must be of this program's major version and at least its minor. */
  const uint32_t lib = t7_version_number();
  if ((lib >> 16) != T7_VERSION_MAJOR || lib < T7_VERSION_NUMBER)
    return fprintf(stderr, "echo_client: needs libt7 %s or a later %d.x, found %s\n", T7_VERSION,
                   T7_VERSION_MAJOR, t7_version()),
           1;
  struct client c = {0};
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  c.sock = socket(AF_INET, SOCK_STREAM, 0);
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      connect(c.sock, (struct sockaddr*)&addr, sizeof addr) != 0)
    return perror("echo_client: connect"), 1;
  /* Each frame is a small write: without this, Nagle's algorithm holds it until the last one is
   * acknowledged, and the link runs at a fraction of its speed (docs/library.md). */
  const int one = 1;
  setsockopt(c.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  t7_callbacks callbacks = T7_CALLBACKS_INIT; /* the size of the struct this program knows */
  callbacks.write = on_write;
  callbacks.block = on_block;
  callbacks.event = on_event;
  t7_link* link = t7_link_new(&callbacks, &c);
  const uint8_t init[64] = {0}; /* the INIT record: what the service is told at the opening */
  t7_link_tick(link, now_ms());
  t7_link_open(link, init, sizeof init, 0, T7_CONNECTION_NETWORK, 0);

  char in[4096];
  size_t have = 0;
  int input_done = 0;
  while (!c.stopped && !(input_done && have == 0 && c.echoed == c.sent)) {
    struct pollfd fds[2] = {{c.sock, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const uint64_t deadline = t7_link_next_deadline(link), now = now_ms();
    const int wait = deadline == T7_NO_DEADLINE ? -1 : deadline > now ? (int)(deadline - now) : 0;
    const int reading = c.up && !input_done && !c.full && have < sizeof in;
    if (poll(fds, reading ? 2 : 1, wait) < 0) break;
    if (fds[0].revents != 0) {
      uint8_t bytes[4096];
      const ssize_t n = recv(c.sock, bytes, sizeof bytes, 0);
      if (n > 0)
        t7_link_feed(link, bytes, (size_t)n);
      else
        t7_link_fail(link, "the service closed the connection");
    }
    if (reading && fds[1].revents != 0) {
      const ssize_t n = read(STDIN_FILENO, in + have, sizeof in - have);
      input_done = n <= 0;
      have += n > 0 ? (size_t)n : 0;
    }
    char* end; /* each whole line is a block; so is the rest at the end, or a full buffer */
    while (
        c.up && !c.full &&
        ((end = memchr(in, '\n', have)) != NULL || ((input_done || have == sizeof in) && have))) {
      const size_t line = end != NULL ? (size_t)(end - in) : have, used = line + (end != NULL);
      const size_t length = line < T7_MAX_BLOCK ? line : T7_MAX_BLOCK; /* the rest is dropped */
      const int result = t7_link_send(link, 1, (const uint8_t*)in, length);
      if (result == T7_ERR_FULL) {
        c.full = 1; /* the line waits for T7_EVENT_SEND_ROOM */
        break;
      }
      if (result == T7_OK) c.sent++;
      memmove(in, in + used, have -= used);
    }
    t7_link_tick(link, now_ms());
  }
  const int ok = !c.stopped;
  t7_link_free(link);
  close(c.sock);
  return ok ? 0 : 1;
}
