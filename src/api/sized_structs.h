// sized_structs.h: the caller's t7_callbacks and t7_stats read and filled as far as the size at
// their head covers them, so that programs built with fewer fields keep working.
#pragma once

#include "t7/t7.h"

namespace t7::api {

// AdoptCallbacks: the caller's callbacks in the library's layout, the fields its size does not
// cover absent. False when the size does not cover write or a callback the library does not know
// is set.
bool AdoptCallbacks(const t7_callbacks& given, t7_callbacks& own);

// FillStats: copies the fields of full that the caller's size covers into *out, zeroing the
// fields beyond the library's own; its size stays the caller's. False when the size does not
// cover the size field itself.
bool FillStats(const t7_stats& full, t7_stats& out);

}  // namespace t7::api

namespace t7::api {

// AdoptPeerCallbacks, FillPeerStats: the same for the far end's structures.
bool AdoptPeerCallbacks(const t7_peer_callbacks& given, t7_peer_callbacks& own);
bool FillPeerStats(const t7_peer_stats& full, t7_peer_stats& out);

}  // namespace t7::api
