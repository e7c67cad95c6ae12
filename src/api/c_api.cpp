// c_api.cpp: the C API's functions, each a call of the link's host adapter between Enter and
// Leave, so that a link freed from inside one of its callbacks goes when the outermost call ends.
#include <cstdlib>
#include <new>

#include "api/guarded_call.h"
#include "api/host_adapter.h"
#include "api/sized_structs.h"
#include "t7/t7.h"

// Gives the opaque C handle its definition: a t7_link is a HostAdapter, so the functions below
// call the adapter's methods on the handle without a cast. The inherited constructor takes the
// callbacks and the user pointer.
struct t7_link final : t7::api::HostAdapter {
  using HostAdapter::HostAdapter;
};

namespace {

using t7::api::Call;
using t7::api::Delete;

struct ResultText {
  int result;
  const char* text;
};

// Searched by value, so the rows may stand in any order; a result code without a row here reads as
// "unknown result".
constexpr ResultText RESULT_TEXTS[] = {
    {T7_OK, "done"},
    {T7_ERR_INVALID, "invalid argument"},
    {T7_ERR_DOWN, "the link is down"},
    {T7_ERR_TOO_LONG, "too long"},
    {T7_ERR_FULL, "the link's queue of blocks is full"},
    {T7_ERR_NO_CHANNEL, "no channel"},
    {T7_ERR_NO_MEMORY, "out of memory"},
    {T7_ERR_TIME, "the time went backwards"},
    {T7_ERR_WRITE, "the channel did not take the bytes"},
    {T7_ERR_REFUSED, "the return was refused"},
    {T7_ERR_STATE, "the call does not fit the state"},
    {T7_ERR_UNSETTLED, "blocks sent are not yet acknowledged"},
};

}  // namespace

extern "C" {

t7_link* t7_link_new(const t7_callbacks* callbacks, void* user) {
  t7_callbacks own;
  // The null test comes first because the next operand dereferences callbacks; write is tested in
  // the adopted copy, not in the caller's structure.
  if (callbacks == nullptr || !t7::api::AdoptCallbacks(*callbacks, own) || own.write == nullptr) {
    return nullptr;
  }
  // The memory must come from malloc, since Delete runs the destructor and then calls std::free.
  void* memory = std::malloc(sizeof(t7_link));
  return memory != nullptr ? new (memory) t7_link(own, user) : nullptr;
}

void t7_link_free(t7_link* link) {
  // Inside a callback the depth is above 0, so Free only marks the link and returns false. Freed
  // from the block callback of a t7_link_feed, for example, the link lives until Leave brings the
  // depth from 1 to 0 and Call deletes it.
  if (link != nullptr && link->Free()) Delete(link);
}

int t7_link_open(t7_link* link, const uint8_t* init_record, size_t init_length, uint16_t flags,
                 int connection, uint32_t line_speed) {
  return Call(link, [&](t7_link& l) {
    return l.Open(init_record, init_length, flags, connection, line_speed);
  });
}

int t7_link_feed(t7_link* link, const uint8_t* bytes, size_t length) {
  return Call(link, [&](t7_link& l) { return l.Feed(bytes, length); });
}

int t7_link_send(t7_link* link, uint16_t token, const uint8_t* data, size_t length) {
  // Call keeps Send's result before Leave, which may still hand on queued blocks, run the acked
  // and event callbacks and end in the link's deletion.
  return Call(link, [&](t7_link& l) { return l.Send(token, data, length); });
}

int t7_link_tick(t7_link* link, uint64_t now_ms) {
  return Call(link, [&](t7_link& l) { return l.Tick(now_ms); });
}

uint64_t t7_link_next_deadline(const t7_link* link) {
  // Needs no Enter and Leave: it only reads the timers and runs no callback.
  return link != nullptr ? link->NextDeadline() : T7_NO_DEADLINE;
}

int t7_link_stop(t7_link* link) {
  return Call(link, [](t7_link& l) { return l.Stop(); });
}

int t7_link_fail(t7_link* link, const char* text) {
  return Call(link, [&](t7_link& l) { return l.Fail(text); });
}

int t7_link_game(t7_link* link) {
  return Call(link, [](t7_link& l) { return l.Game(); });
}

int t7_link_return(t7_link* link) {
  return Call(link, [](t7_link& l) { return l.Return(); });
}

int t7_link_writable(t7_link* link) {
  return Call(link, [](t7_link& l) { return l.Writable(); });
}

int t7_link_set_option(t7_link* link, int option, uint32_t value) {
  return Call(link, [&](t7_link& l) { return l.SetOption(option, value); });
}

int t7_link_state(const t7_link* link) {
  return link != nullptr ? link->State() : T7_ERR_INVALID;
}

int t7_link_stats(const t7_link* link, t7_stats* stats) {
  if (link == nullptr || stats == nullptr) return T7_ERR_INVALID;
  // Stats assigns the whole structure, size included, so it fills a local one; writing straight to
  // a caller's shorter structure would run past its end.
  t7_stats full = T7_STATS_INIT;
  link->Stats(full);
  return t7::api::FillStats(full, *stats) ? T7_OK : T7_ERR_INVALID;
}

const char* t7_strerror(int result) {
  for (const ResultText& entry : RESULT_TEXTS) {
    if (entry.result == result) return entry.text;
  }
  return "unknown result";
}

const char* t7_version(void) {
  return T7_VERSION;
}

uint32_t t7_version_number(void) {
  return T7_VERSION_NUMBER;
}

}  // extern "C"
