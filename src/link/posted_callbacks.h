// posted_callbacks.h: the record of the onSent callbacks that the module posted to itself as
// message 13 and has not run yet, in fixed storage inside the engine (no heap of its own).
#pragma once

#include <cstdint>

#include "host/host_services.h"
#include "link/constants.h"

namespace t7 {

// PostedCallbacks: one entry per distinct callback, with the number of its posts not yet run and
// the number of sends under way that may still post it. An entry is free when both are 0.
//
// SendData holds an entry for its onSent from before the frame is built until it returns, so a
// post made inside it always finds room; a send that finds the table full of other callbacks is
// refused before anything is numbered, built or written.
class PostedCallbacks {
 public:
  // Hold: keeps an entry for callback for one send under way; false when the table is full.
  bool Hold(HostCallback callback);
  // Release: the send under way is over; the entry goes when nothing else keeps it.
  void Release(HostCallback callback);
  // Add: one more post of a callback that has an entry (a held one); false when it has none.
  bool Add(HostCallback callback);
  // Take: true and one post fewer when callback has a post not yet run; false otherwise.
  bool Take(HostCallback callback);
  // Clear: every post is forgotten (ToolEnd); the sends under way keep their entries.
  void Clear();
  // Outstanding: posts recorded and not yet run, over all callbacks.
  std::uint32_t Outstanding() const;

 private:
  struct Entry {
    HostCallback callback;
    std::uint32_t posts;  // posted, not yet run
    std::uint32_t holds;  // sends under way that may post it
  };
  Entry* Find(HostCallback callback);
  void FreeIfUnused(Entry& entry);

  Entry entries_[POSTED_CALLBACKS_MAX] = {};
};

}  // namespace t7
