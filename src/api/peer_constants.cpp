// peer_constants.cpp: the headers' constants by name, for bindings that read them at run time
// rather than copy them.
#include <cstdint>
#include <cstring>

#include "t7/t7.h"

namespace {

// Answers a lookup by name with a number from a table built at compile time. The two macros make
// an entry's name and value from one token, so they cannot drift apart, and t7_peer_constant walks
// the table until a name matches. A constant added to the headers is found only once it has its
// own line in the table.
struct Constant {
  const char* name;
  std::int64_t value;
};

// # takes the argument as spelled, before macro expansion, so T7_OK is stored under "T7_OK" even
// where it is a macro.
#define T7_CONSTANT(name) \
  { #name, static_cast < std::int64_t>(name) }
// The key is the whole text without spaces, as in "sizeof(t7_stats)".
#define T7_SIZE(type) \
  { "sizeof(" #type ")", static_cast<std::int64_t>(sizeof(type)) }

constexpr Constant CONSTANTS[] = {
    T7_CONSTANT(T7_OK),
    T7_CONSTANT(T7_ERR_INVALID),
    T7_CONSTANT(T7_ERR_DOWN),
    T7_CONSTANT(T7_ERR_TOO_LONG),
    T7_CONSTANT(T7_ERR_FULL),
    T7_CONSTANT(T7_ERR_NO_CHANNEL),
    T7_CONSTANT(T7_ERR_NO_MEMORY),
    T7_CONSTANT(T7_ERR_TIME),
    T7_CONSTANT(T7_ERR_WRITE),
    T7_CONSTANT(T7_ERR_REFUSED),
    T7_CONSTANT(T7_ERR_STATE),
    T7_CONSTANT(T7_MAX_BLOCK),
    T7_CONSTANT(T7_MAX_INIT_RECORD),
    T7_CONSTANT(T7_STATE_DOWN),
    T7_CONSTANT(T7_STATE_UP),
    T7_CONSTANT(T7_STATE_RETURNING),
    T7_CONSTANT(T7_STATE_IN_GAME),
    T7_CONSTANT(T7_EVENT_UP),
    T7_CONSTANT(T7_EVENT_LINE_RELEASED),
    T7_CONSTANT(T7_EVENT_RESTORED),
    T7_CONSTANT(T7_EVENT_STOPPED),
    T7_CONSTANT(T7_CONNECTION_OTHER),
    T7_CONSTANT(T7_CONNECTION_SERIAL),
    T7_CONSTANT(T7_CONNECTION_NETWORK),
    T7_CONSTANT(T7_LOG_NOTE),
    T7_CONSTANT(T7_LOG_FORMATTED),
    T7_CONSTANT(T7_LOG_DRIVER_ERROR),
    T7_CONSTANT(T7_LOG_TERMINATION),
    T7_CONSTANT(T7_LOG_TRACE),
    T7_CONSTANT(T7_LOG_REFLECTION),
    T7_CONSTANT(T7_LOG_BAD_CRC),
    T7_CONSTANT(T7_LOG_FRAME_RECEIVED),
    T7_CONSTANT(T7_LOG_FRAME_SENT),
    T7_CONSTANT(T7_LOG_MODEM_TEXT),
    T7_CONSTANT(T7_PEER_AWAITING_INIT),
    T7_CONSTANT(T7_PEER_UP),
    T7_CONSTANT(T7_PEER_IN_GAME),
    T7_CONSTANT(T7_PEER_ENDED),
    T7_CONSTANT(T7_PEER_EVENT_UP),
    T7_CONSTANT(T7_PEER_EVENT_GAME_LEFT),
    T7_CONSTANT(T7_PEER_EVENT_RETURNED),
    T7_CONSTANT(T7_PEER_EVENT_ENDED),
    T7_CONSTANT(T7_PEER_QUEUE_LIMIT),
    T7_SIZE(t7_callbacks),
    T7_SIZE(t7_stats),
    T7_SIZE(t7_peer_callbacks),
    T7_SIZE(t7_peer_stats),
};

#undef T7_CONSTANT
#undef T7_SIZE

}  // namespace

extern "C" int t7_peer_constant(const char* name, int64_t* value) {
  if (name == nullptr || value == nullptr) return T7_ERR_INVALID;
  for (const Constant& constant : CONSTANTS) {
    // The match is exact and case-sensitive: "t7_ok" finds nothing.
    if (std::strcmp(constant.name, name) == 0) {
      *value = constant.value;
      return T7_OK;
    }
  }
  // An unknown name leaves *value untouched, so callers check the result before reading it.
  return T7_ERR_INVALID;
}
