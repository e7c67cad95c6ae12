// posted_callbacks.cpp: the record of posted onSent callbacks.
#include "link/posted_callbacks.h"

namespace t7 {

// A free entry is one whose callback is null, so Find(nullptr) yields the first free slot; Hold
// searches for the callback first, which keeps it to one entry.
PostedCallbacks::Entry* PostedCallbacks::Find(HostCallback callback) {
  for (Entry& entry : entries_) {
    if (entry.callback == callback) return &entry;
  }
  return nullptr;
}

// With one post and one hold, Release leaves posts 1 and the entry stays; Take then brings both to
// 0 and the slot can be reused.
void PostedCallbacks::FreeIfUnused(Entry& entry) {
  if (entry.posts == 0 && entry.holds == 0) entry.callback = nullptr;
}

bool PostedCallbacks::Hold(HostCallback callback) {
  Entry* entry = Find(callback);
  if (entry == nullptr) entry = Find(nullptr);  // a free entry
  if (entry == nullptr) return false;
  // A free slot's counts are already 0, so only the callback needs setting.
  entry->callback = callback;
  ++entry->holds;
  return true;
}

void PostedCallbacks::Release(HostCallback callback) {
  Entry* entry = Find(callback);
  if (entry == nullptr || entry->holds == 0) return;
  --entry->holds;
  FreeIfUnused(*entry);
}

bool PostedCallbacks::Add(HostCallback callback) {
  Entry* entry = Find(callback);
  if (entry == nullptr) return false;
  ++entry->posts;
  return true;
}

bool PostedCallbacks::Take(HostCallback callback) {
  Entry* entry = Find(callback);
  if (entry == nullptr || entry->posts == 0) return false;
  --entry->posts;
  FreeIfUnused(*entry);
  return true;
}

void PostedCallbacks::Clear() {
  for (Entry& entry : entries_) {
    entry.posts = 0;
    // An entry still held keeps its callback, so a later Add for that send finds it.
    FreeIfUnused(entry);
  }
}

std::uint32_t PostedCallbacks::Outstanding() const {
  std::uint32_t posts = 0;
  for (const Entry& entry : entries_) posts += entry.posts;
  return posts;
}

}  // namespace t7
