/* t7.h: the T7 link as a library. One t7_link runs one framed, checked, windowed link to the
 * remote service over a byte channel that the caller owns, on the caller's clock: the caller
 * feeds the bytes it reads (t7_link_feed), writes the bytes the link hands to its write callback,
 * and tells the link the time (t7_link_tick). The library does no I/O and reads no clock.
 *
 * Any number of links live in one process; each has its own state and nothing is shared. One
 * link is used from one thread at a time. Every call may be made from inside a callback of the
 * same link (t7_link_free there takes effect when the outermost call returns). docs/library.md
 * is the guide. */
#ifndef T7_T7_H
#define T7_T7_H

#include <stddef.h>
#include <stdint.h>

#include "t7/version.h"

#if defined(_WIN32)
#define T7_API
#elif defined(__GNUC__)
#define T7_API __attribute__((visibility("default")))
#else
#define T7_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results: T7_OK, or a negative T7_ERR_ value that t7_strerror names. */
enum {
  T7_OK = 0,
  T7_ERR_INVALID = -1,    /* a null link or callbacks, or a length without its bytes */
  T7_ERR_DOWN = -2,       /* the link is not up (send), or not open (feed, game, fail) */
  T7_ERR_TOO_LONG = -3,   /* a block over T7_MAX_BLOCK, an INIT record over T7_MAX_INIT_RECORD */
  T7_ERR_FULL = -4,       /* the link's queue of blocks is full (T7_OPT_QUEUE_BLOCKS) */
  T7_ERR_NO_CHANNEL = -5, /* no channel to open on (no write callback) */
  T7_ERR_NO_MEMORY = -6,
  T7_ERR_TIME = -7,      /* the time given is earlier than the time given before */
  T7_ERR_WRITE = -8,     /* the channel did not take the block's bytes: the link has ended */
  T7_ERR_REFUSED = -9,   /* the return from a game was refused */
  T7_ERR_STATE = -10,    /* the call does not fit the state (t7_link_state, t7_peer_state) */
  T7_ERR_UNSETTLED = -11 /* a game while blocks are unacknowledged (T7_OPT_GAME_UNSETTLED) */
};

/* Limits. */
#define T7_MAX_BLOCK 117       /* data bytes of one block (the frame also carries the token) */
#define T7_MAX_INIT_RECORD 128 /* bytes of the INIT record */
#define T7_NO_DEADLINE UINT64_MAX
#define T7_QUEUE_BLOCKS_DEFAULT 32 /* blocks the link holds for the window before T7_ERR_FULL */
#define T7_QUEUE_BLOCKS_MAX 4096
#define T7_HELD_OUTPUT_MAX 65536 /* bytes the link holds for a channel that took fewer */

/* Link states (t7_link_state). */
enum {
  T7_STATE_DOWN = 0,         /* not open, or opened and the service has not answered yet */
  T7_STATE_UP = 1,           /* blocks go both ways */
  T7_STATE_RETURNING = 2,    /* back from a game, waiting for the service to restore the link */
  T7_STATE_IN_GAME = 3,      /* left for a game, waiting for the service to release the line */
  T7_STATE_LINE_RELEASED = 4 /* the service released the line: the channel is the caller's */
};

/* Link events (the event callback). */
enum {
  T7_EVENT_UP = 1,            /* the service answered the opening */
  T7_EVENT_LINE_RELEASED = 2, /* the service released the line for a game */
  T7_EVENT_RESTORED = 3,      /* the service restored the link after the game */
  T7_EVENT_STOPPED = 4,       /* the link stopped; text says why when it failed, else NULL */
  T7_EVENT_SEND_ROOM = 5      /* after a T7_ERR_FULL, the queue has room for blocks again */
};

/* Options (t7_link_set_option). */
enum {
  /* T7_OPT_QUEUE_BLOCKS: blocks t7_link_send may hold beyond those handed to the window, 1 to
   * T7_QUEUE_BLOCKS_MAX (default T7_QUEUE_BLOCKS_DEFAULT); not below the blocks held now. */
  T7_OPT_QUEUE_BLOCKS = 1,
  /* T7_OPT_WRITE_COUNTS: 0 (default): write returns 0 when it took every byte, any other value
   * refuses them. 1: write returns how many bytes it took, 0 to length (fewer: the rest waits
   * in the link until t7_link_writable), or a negative value to refuse them. */
  T7_OPT_WRITE_COUNTS = 2,
  /* T7_OPT_GAME_UNSETTLED: 0 (default): t7_link_game refuses with T7_ERR_UNSETTLED while blocks
   * sent are not acknowledged; 1: it leaves anyway and the link forgets them. */
  T7_OPT_GAME_UNSETTLED = 3
};

/* Connection kinds that the INIT record reports (t7_link_open). */
enum { T7_CONNECTION_OTHER = 0, T7_CONNECTION_SERIAL = 10, T7_CONNECTION_NETWORK = 20 };

/* Log classes (the log callback). */
enum {
  T7_LOG_NOTE = 1,
  T7_LOG_FORMATTED = 2, /* a formatted diagnostic */
  T7_LOG_DRIVER_ERROR = 18,
  T7_LOG_TERMINATION = 23,
  T7_LOG_TRACE = 24,
  T7_LOG_REFLECTION = 26,
  T7_LOG_BAD_CRC = 27,
  T7_LOG_FRAME_RECEIVED = 2050,
  T7_LOG_FRAME_SENT = 2051,
  T7_LOG_MODEM_TEXT = 2053
};

typedef struct t7_link t7_link;

/* Growing structures: t7_callbacks and t7_stats begin with their size as the caller's header
 * has it (sizeof), which T7_CALLBACKS_INIT and T7_STATS_INIT set. New fields only ever come at the
 * end, so a library with more fields serves a program built with fewer: it reads only the
 * callbacks the caller's size covers (the others are absent) and fills only the counters it
 * covers (the bytes beyond are left alone). A size beyond the library's own is taken when the
 * callbacks the library does not know are all NULL; the counters it does not know read 0. */

/* t7_callbacks: each gets the user pointer given to t7_link_new. Only write is required. Data
 * passed to a callback lives only for the call. */
typedef struct t7_callbacks {
  size_t size; /* sizeof(t7_callbacks) */
  /* write: bytes for the channel, in order. 0: taken (the caller copies what it cannot send at
   * once); non-zero: refused, and the link ends as when a driver stops taking data. With
   * T7_OPT_WRITE_COUNTS set: the count of bytes taken (fewer than length: "would block", the
   * link keeps the rest and writes nothing until t7_link_writable), negative: refused. Each
   * call is one small frame: on a TCP socket set TCP_NODELAY (docs/library.md). */
  int (*write)(void* user, const uint8_t* bytes, size_t length);
  /* block: a block from the service, in order, each once. data[length] is a zero byte. */
  void (*block)(void* user, uint16_t token, const uint8_t* data, size_t length);
  /* event: T7_EVENT_...; text only with T7_EVENT_STOPPED when the link failed. */
  void (*event)(void* user, int event, const char* text);
  /* acked: the service acknowledged the oldest block not yet acknowledged. */
  void (*acked)(void* user, uint16_t token);
  /* log: a diagnostic entry (T7_LOG_...) as one line of text. Entries are made only when set. */
  void (*log)(void* user, uint32_t log_class, const char* text);
} t7_callbacks;

/* T7_CALLBACKS_INIT: the size and no callbacks: t7_callbacks c = T7_CALLBACKS_INIT; then set the
 * ones wanted. */
#define T7_CALLBACKS_INIT \
  { sizeof(t7_callbacks), NULL, NULL, NULL, NULL, NULL }

/* t7_stats: state and counters of one link since t7_link_new. */
typedef struct t7_stats {
  size_t size;               /* sizeof(t7_stats), set by the caller before t7_link_stats */
  int state;                 /* T7_STATE_... */
  uint64_t blocks_sent;      /* blocks t7_link_send accepted */
  uint64_t blocks_acked;     /* of those, acknowledged by the service */
  uint64_t blocks_received;  /* blocks handed to the block callback */
  uint64_t bytes_written;    /* bytes the write callback took */
  uint64_t bytes_fed;        /* bytes given to t7_link_feed */
  uint64_t bytes_dropped;    /* of those, dropped because the link was not reading */
  uint32_t frames_in_flight; /* written and not yet acknowledged */
  uint32_t frames_waiting;   /* queued behind the window: in the link's queue or built */
  uint32_t live_blocks;      /* memory blocks the link holds for frames */
} t7_stats;

/* T7_STATS_INIT: the size and zero counters: t7_stats s = T7_STATS_INIT; t7_link_stats(l, &s). */
#define T7_STATS_INIT \
  { sizeof(t7_stats), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }

/* t7_link_new: a link that is not open. The callbacks are copied. NULL when callbacks or their
 * write function is missing, their size does not cover write, a callback beyond the library's
 * own is set, or on no memory. */
T7_API t7_link* t7_link_new(const t7_callbacks* callbacks, void* user);
/* t7_link_free: stops the link (no event is reported) and releases it. NULL does nothing. */
T7_API void t7_link_free(t7_link* link);

/* t7_link_open: opens the link: the INIT record (at most T7_MAX_INIT_RECORD bytes; the link
 * writes flags at offset 18 and the speed code at offset 48), the connection kind
 * (T7_CONNECTION_...) and, for a serial line, its speed in bits per second. An open link is
 * stopped first. T7_EVENT_UP follows when the service answers. */
T7_API int t7_link_open(t7_link* link, const uint8_t* init_record, size_t init_length,
                        uint16_t flags, int connection, uint32_t line_speed);
/* t7_link_feed: bytes read from the channel, any amount. T7_ERR_DOWN: the link is not reading
 * (not open, or the line is released), and the bytes are dropped. */
T7_API int t7_link_feed(t7_link* link, const uint8_t* bytes, size_t length);
/* t7_link_send: a block to the service under a token. The link queues it and hands it to the
 * window when the window can write it at once. T7_OK: accepted; T7_ERR_DOWN, T7_ERR_STATE (in a
 * game or returning), T7_ERR_TOO_LONG, T7_ERR_FULL (T7_EVENT_SEND_ROOM follows when there is
 * room), T7_ERR_NO_MEMORY, T7_ERR_WRITE: refused. */
T7_API int t7_link_send(t7_link* link, uint16_t token, const uint8_t* data, size_t length);
/* t7_link_tick: the time now in ms on a clock that never goes back (CLOCK_MONOTONIC, say). The
 * link's timers that are due fire, in order; a periodic timer far behind fires only the periods
 * that can still change the link's course. The first call sets the link's clock. */
T7_API int t7_link_tick(t7_link* link, uint64_t now_ms);
/* t7_link_next_deadline: when t7_link_tick is next needed, on the clock of t7_link_tick, or
 * T7_NO_DEADLINE. */
T7_API uint64_t t7_link_next_deadline(const t7_link* link);
/* t7_link_stop: stops the link; T7_EVENT_STOPPED follows when it was open. */
T7_API int t7_link_stop(t7_link* link);
/* t7_link_fail: the channel failed (text says how, or NULL): the link ends with that text. */
T7_API int t7_link_fail(t7_link* link, const char* text);
/* t7_link_game: leaves the link for a game; the service answers with T7_EVENT_LINE_RELEASED,
 * after which the channel is the caller's until t7_link_return. The link first acknowledges
 * every block delivered. T7_ERR_DOWN: not up; T7_ERR_STATE: in a game or returning;
 * T7_ERR_UNSETTLED: blocks sent are not all acknowledged (see T7_OPT_GAME_UNSETTLED). */
T7_API int t7_link_game(t7_link* link);
/* t7_link_return: takes the channel back after a game; T7_EVENT_RESTORED follows.
 * T7_ERR_STATE: the link is not in a game. */
T7_API int t7_link_return(t7_link* link);
/* t7_link_writable: the channel takes bytes again (after a write took fewer than it was
 * given, with T7_OPT_WRITE_COUNTS): the link writes what it holds, then hands on blocks. */
T7_API int t7_link_writable(t7_link* link);
/* t7_link_set_option: sets T7_OPT_... to value; T7_ERR_INVALID for an unknown option or a value
 * out of its range. */
T7_API int t7_link_set_option(t7_link* link, int option, uint32_t value);
/* t7_link_state: T7_STATE_...; T7_ERR_INVALID for NULL. */
T7_API int t7_link_state(const t7_link* link);
/* t7_link_stats: fills *stats as far as stats->size covers it; T7_ERR_INVALID when the size
 * does not cover its own field. */
T7_API int t7_link_stats(const t7_link* link, t7_stats* stats);

/* t7_strerror: a short text for a result ("unknown result" for none of them). */
T7_API const char* t7_strerror(int result);
/* t7_version: "MAJOR.MINOR.PATCH" of the library in use (T7_VERSION is the headers'). */
T7_API const char* t7_version(void);
/* t7_version_number: the library's version as 0xMMmmpp (T7_VERSION_NUMBER is the headers'). A
 * program runs on a library of its major version and at least its minor. */
T7_API uint32_t t7_version_number(void);

#ifdef __cplusplus
}
#endif

/* The far end of the link: t7_peer. */
#include "t7/peer.h"

#endif /* T7_T7_H */
