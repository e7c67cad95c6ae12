/* echo_peer.c: a T7 far end on TCP that sends every block back under its token, serving one link.
 * Usage: echo_peer ADDRESS PORT (an IPv4 address; port 0 takes a free one). It says where it
 * listens on standard error and exits 0 when the client hangs up after its link was up. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <t7/t7.h>
#include <time.h>
#include <unistd.h>

#define BACKLOG 256 /* echoes waiting for room in the peer's queue */

struct echo {
  uint16_t token;
  size_t length;
  uint8_t data[T7_MAX_BLOCK];
};

struct server {
  int sock, up, ended;
  t7_peer* peer;
  struct echo backlog[BACKLOG];
  size_t first, count;
};

static uint64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

static int on_write(void* user, const uint8_t* bytes, size_t length) {
  struct server* s = user;
  return send(s->sock, bytes, length, MSG_NOSIGNAL) == (ssize_t)length ? 0 : -1;
}

/* drain: the echoes that wait go to the peer while it takes them. */
static void drain(struct server* s) {
  while (s->count > 0) {
    const struct echo* e = &s->backlog[s->first];
    if (t7_peer_send(s->peer, e->token, e->data, e->length) != T7_OK) return;
    s->first = (s->first + 1) % BACKLOG;
    s->count--;
  }
}

/* on_block: the echo is queued and sent at once when there is room: the call may be made from
 * inside the callback. */
static void on_block(void* user, uint16_t token, const uint8_t* data, size_t length) {
  struct server* s = user;
  if (s->count == BACKLOG) return; /* the client outran its own window by far: dropped */
  struct echo* e = &s->backlog[(s->first + s->count++) % BACKLOG];
  e->token = token;
  e->length = length;
  memcpy(e->data, data, length);
  drain(s);
}

static void on_event(void* user, int event, const uint8_t* data, size_t length) {
  struct server* s = user;
  if (event == T7_PEER_EVENT_UP) s->up = 1;
  if (event == T7_PEER_EVENT_ENDED) {
    s->ended = 1;
    fprintf(stderr, "echo_peer: %.*s\n", (int)length, (const char*)data);
  }
}

static void on_acked(void* user, size_t count) {
  (void)count;
  drain(user); /* room in the window: the echoes that wait go on */
}

int main(int argc, char** argv) {
  if (argc != 3) return fprintf(stderr, "usage: echo_peer ADDRESS PORT\n"), 2;
  const uint32_t lib = t7_version_number();
  if ((lib >> 16) != T7_VERSION_MAJOR || lib < T7_VERSION_NUMBER)
    return fprintf(stderr, "echo_peer: needs libt7 %s or a later %d.x, found %s\n", T7_VERSION,
                   T7_VERSION_MAJOR, t7_version()),
           1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  socklen_t size = sizeof addr;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &size) != 0)
    return perror("echo_peer: listen"), 1;
  fprintf(stderr, "echo_peer: listening on %s:%u\n", argv[1], (unsigned)ntohs(addr.sin_port));

  static struct server s; /* the backlog is large for the stack */
  s.sock = accept(listener, NULL, NULL);
  close(listener);
  if (s.sock < 0) return perror("echo_peer: accept"), 1;
  t7_peer_callbacks callbacks = T7_PEER_CALLBACKS_INIT;
  callbacks.write = on_write;
  callbacks.block = on_block;
  callbacks.event = on_event;
  callbacks.acked = on_acked;
  s.peer = t7_peer_new(&callbacks, &s);
  if (s.peer == NULL) return fprintf(stderr, "echo_peer: out of memory\n"), 1;
  t7_peer_tick(s.peer, now_ms());

  int hung_up = 0;
  while (!s.ended && !hung_up) {
    struct pollfd fd = {s.sock, POLLIN, 0};
    const uint64_t deadline = t7_peer_next_deadline(s.peer), now = now_ms();
    const int wait = deadline == T7_NO_DEADLINE ? -1 : deadline > now ? (int)(deadline - now) : 0;
    if (poll(&fd, 1, wait) < 0) break;
    t7_peer_tick(s.peer, now_ms());
    if (fd.revents != 0) {
      uint8_t bytes[4096];
      const ssize_t n = recv(s.sock, bytes, sizeof bytes, 0);
      if (n > 0)
        t7_peer_feed(s.peer, bytes, (size_t)n);
      else
        hung_up = 1;
    }
    drain(&s);
  }
  const int ok = hung_up && s.up;
  t7_peer_free(s.peer);
  close(s.sock);
  return ok ? 0 : 1;
}
