// peer_api.cpp: the C API of the far end, each call the peer's adapter between Enter and Leave,
// so that a peer freed from inside one of its callbacks goes when the outermost call ends.
#include <cstdlib>
#include <new>

#include "api/guarded_call.h"
#include "api/peer_adapter.h"
#include "api/sized_structs.h"
#include "t7/t7.h"

// Makes the opaque C handle the adapter object itself, so a handle is its address and needs no
// lookup. Calls that can drive the engine run through Call, while the const queries read the
// adapter directly and answer a null handle themselves.
struct t7_peer final : t7::api::PeerAdapter {
  using PeerAdapter::PeerAdapter;
};

using t7::api::Call;
using t7::api::Delete;

extern "C" {

t7_peer* t7_peer_new(const t7_peer_callbacks* callbacks, void* user) {
  t7_peer_callbacks own;
  // The size check proves that the caller's structure covers write, not that write is set, so the
  // null test is separate; without it the peer would have nowhere to put its bytes.
  if (callbacks == nullptr || !t7::api::AdoptPeerCallbacks(*callbacks, own) ||
      own.write == nullptr) {
    return nullptr;
  }
  // Raw malloc with placement new: a failed allocation gives null, and operator delete, which
  // traps in this library, stays out of use.
  void* memory = std::malloc(sizeof(t7_peer));
  return memory != nullptr ? new (memory) t7_peer(own, user) : nullptr;
}

void t7_peer_free(t7_peer* peer) {
  if (peer != nullptr && peer->Free()) Delete(peer);
}

int t7_peer_feed(t7_peer* peer, const uint8_t* bytes, size_t length) {
  return Call(peer, [&](t7_peer& p) { return p.Feed(bytes, length); });
}

int t7_peer_send(t7_peer* peer, uint16_t token, const uint8_t* data, size_t length) {
  return Call(peer, [&](t7_peer& p) { return p.Send(token, data, length); });
}

int t7_peer_tick(t7_peer* peer, uint64_t now_ms) {
  return Call(peer, [&](t7_peer& p) { return p.Tick(now_ms); });
}

uint64_t t7_peer_next_deadline(const t7_peer* peer) {
  return peer != nullptr ? peer->NextDeadline() : T7_NO_DEADLINE;
}

int t7_peer_room(t7_peer* peer, size_t bytes) {
  return Call(peer, [&](t7_peer& p) { return p.Room(bytes); });
}

int t7_peer_wants_room(const t7_peer* peer) {
  return peer != nullptr && peer->WantsRoom() ? 1 : 0;
}

int t7_peer_stop_taking(t7_peer* peer) {
  return Call(peer, [](t7_peer& p) { return p.StopTaking(); });
}

int t7_peer_end(t7_peer* peer) {
  return Call(peer, [](t7_peer& p) { return p.End(); });
}

int t7_peer_state(const t7_peer* peer) {
  return peer != nullptr ? peer->State() : T7_ERR_INVALID;
}

int t7_peer_get_stats(const t7_peer* peer, t7_peer_stats* stats) {
  if (peer == nullptr || stats == nullptr) return T7_ERR_INVALID;
  // The caller sets stats->size beforehand: FillPeerStats reads it to know how much to fill and
  // leaves it unchanged.
  t7_peer_stats full = T7_PEER_STATS_INIT;
  peer->Stats(full);
  return t7::api::FillPeerStats(full, *stats) ? T7_OK : T7_ERR_INVALID;
}

}  // extern "C"
