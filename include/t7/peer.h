/* peer.h: the far end of the T7 link as a library, beside t7_link (t7.h includes this header).
 * One t7_peer serves one link from the remote service's side over a byte channel that the caller
 * owns, on the caller's clock: it answers the module's INIT, delivers its blocks in order and
 * once, sends blocks of its own paced by the path it measures, releases the line for a game and
 * restores the link after it. The library does no I/O and reads no clock.
 *
 * The rules are t7_link's: any number of peers in one process, nothing shared; one peer used from
 * one thread at a time; every call may be made from inside a callback of the same peer (the
 * callbacks run after the peer's own work, never in the middle of it, and t7_peer_free there
 * takes effect when the outermost call returns). Results are the T7_OK and T7_ERR_ values of
 * t7.h. docs/library.md is the guide. */
#ifndef T7_PEER_H
#define T7_PEER_H

#include <stddef.h>
#include <stdint.h>

#include "t7/t7.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Peer states (t7_peer_state). */
enum {
  T7_PEER_AWAITING_INIT = 0, /* nothing from the module yet */
  T7_PEER_UP = 1,            /* INIT answered (or the link restored): blocks go both ways */
  T7_PEER_IN_GAME = 2,       /* the line released for a game; waiting for the module's return */
  T7_PEER_ENDED = 3          /* given up or ended: the caller closes the channel */
};

/* Peer events (the event callback). */
enum {
  T7_PEER_EVENT_UP = 1,        /* the module's INIT opened the link: data is its INIT record */
  T7_PEER_EVENT_GAME_LEFT = 2, /* the module left for a game; the line is released */
  T7_PEER_EVENT_RETURNED = 3,  /* the module asked to return; the link is restored */
  T7_PEER_EVENT_ENDED = 4      /* the link ended: data is a line of text saying why */
};

/* Most blocks waiting behind the window before t7_peer_send answers T7_ERR_FULL. */
#define T7_PEER_QUEUE_LIMIT 64
/* t7_peer_room's "no limit". */
#define T7_PEER_ROOM_UNLIMITED SIZE_MAX

typedef struct t7_peer t7_peer;

/* t7_peer_callbacks: each gets the user pointer given to t7_peer_new. Only write is required.
 * Data passed to a callback lives only for the call. Grows as t7_callbacks does: size first. */
typedef struct t7_peer_callbacks {
  size_t size; /* sizeof(t7_peer_callbacks) */
  /* write: bytes for the channel, in order. 0: taken; non-zero: refused, and the peer ends. */
  int (*write)(void* user, const uint8_t* bytes, size_t length);
  /* block: a block from the module, in order, each once. data[length] is a zero byte. */
  void (*block)(void* user, uint16_t token, const uint8_t* data, size_t length);
  /* event: T7_PEER_EVENT_... with its data (the INIT record, or the text of the end). */
  void (*event)(void* user, int event, const uint8_t* data, size_t length);
  /* acked: the module acknowledged the count oldest blocks not yet acknowledged. */
  void (*acked)(void* user, size_t count);
} t7_peer_callbacks;

#define T7_PEER_CALLBACKS_INIT \
  { sizeof(t7_peer_callbacks), NULL, NULL, NULL, NULL }

/* t7_peer_stats: state and counters of one peer since t7_peer_new. */
typedef struct t7_peer_stats {
  size_t size;                   /* sizeof(t7_peer_stats), set by the caller */
  int state;                     /* T7_PEER_... */
  uint64_t blocks_sent;          /* blocks written for the first time */
  uint64_t blocks_acked;         /* of those, acknowledged by the module */
  uint64_t blocks_received;      /* blocks handed to the block callback */
  uint64_t bytes_fed;            /* bytes given to t7_peer_feed */
  uint64_t bytes_written;        /* bytes handed to the write callback */
  uint64_t frames_retransmitted; /* DATA frames written again */
  uint64_t naks_sent;            /* NAKs the peer wrote */
  uint64_t naks_received;        /* NAKs the module wrote */
  uint64_t crc_failures;         /* frames whose check failed */
  uint64_t rtt_samples;          /* round trips measured */
  uint32_t rtt_ms;               /* smoothed round trip, 0 until measured */
  uint32_t path_window;          /* bytes let be in flight, 0 while the path is not known */
  uint32_t blocks_waiting;       /* behind the window */
  uint32_t blocks_in_flight;     /* written, not yet acknowledged */
} t7_peer_stats;

#define T7_PEER_STATS_INIT \
  { sizeof(t7_peer_stats), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }

/* t7_peer_new: a peer awaiting the module's INIT, with the timings that `t7 serve` uses. The
 * callbacks are copied. NULL when callbacks or write is missing, their size does not cover write,
 * a callback beyond the library's own is set, or on no memory. */
T7_API t7_peer* t7_peer_new(const t7_peer_callbacks* callbacks, void* user);
/* t7_peer_free: releases the peer (no event is reported). NULL does nothing. */
T7_API void t7_peer_free(t7_peer* peer);
/* t7_peer_feed: bytes read from the channel, any amount, at the time of the last tick. */
T7_API int t7_peer_feed(t7_peer* peer, const uint8_t* bytes, size_t length);
/* t7_peer_send: a block to the module under a token; it goes out when the link is up and the
 * window and the path have room. T7_ERR_TOO_LONG, T7_ERR_FULL (T7_PEER_QUEUE_LIMIT blocks wait),
 * T7_ERR_STATE (ended): refused. */
T7_API int t7_peer_send(t7_peer* peer, uint16_t token, const uint8_t* data, size_t length);
/* t7_peer_tick: the time now in ms on a clock that never goes back; the first call sets the
 * peer's clock. The timers that are due fire. T7_ERR_TIME when the time went back. */
T7_API int t7_peer_tick(t7_peer* peer, uint64_t now_ms);
/* t7_peer_next_deadline: when t7_peer_tick is next needed, or T7_NO_DEADLINE. */
T7_API uint64_t t7_peer_next_deadline(const t7_peer* peer);
/* t7_peer_room: the bytes of DATA the channel takes now without queueing them
 * (T7_PEER_ROOM_UNLIMITED, the default: no limit); DATA frames are built only when they can
 * leave at once. Control frames are never held. */
T7_API int t7_peer_room(t7_peer* peer, size_t bytes);
/* t7_peer_wants_room: 1 when DATA waits for room on the channel, else 0. */
T7_API int t7_peer_wants_room(const t7_peer* peer);
/* t7_peer_stop_taking: no new block of the module's is taken (nor acknowledged) from now on, so
 * that a peer that is stopping becomes idle; its own blocks still go out. */
T7_API int t7_peer_stop_taking(t7_peer* peer);
/* t7_peer_end: ends the link; T7_PEER_EVENT_ENDED follows. */
T7_API int t7_peer_end(t7_peer* peer);
/* t7_peer_state: T7_PEER_...; T7_ERR_INVALID for NULL. */
T7_API int t7_peer_state(const t7_peer* peer);
/* t7_peer_get_stats: fills *stats as far as stats->size covers it. */
T7_API int t7_peer_get_stats(const t7_peer* peer, t7_peer_stats* stats);
/* t7_peer_constant: the value of a constant of t7.h or peer.h by its name ("T7_ERR_FULL",
 * "T7_PEER_EVENT_UP", "T7_MAX_BLOCK", sizeof as "sizeof(t7_peer_stats)", ...), for bindings
 * that read them at run time. T7_ERR_INVALID for a name the library does not know. */
T7_API int t7_peer_constant(const char* name, int64_t* value);

#ifdef __cplusplus
}
#endif

#endif /* T7_PEER_H */
