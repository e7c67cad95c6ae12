// message_bus.cpp: registration, synchronous sends with broadcast fan-out, and posted messages.
#include "runtime/message_bus.h"

#include <algorithm>
#include <utility>

namespace t7::runtime {

// Routes messages between tools by class and tool id, at once or through the event loop. Add keeps
// plain and host handlers in one list, in registration order; its numbers start at 1 and go up,
// which leaves 0 to mean refused. Send notes its receivers by number and looks each one up again
// before calling it, because handlers may change the list. Post copies the arguments and leaves
// delivery to a later Send from the loop.
Registration MessageBus::Add(Entry entry) {
  if (entry.toolId != ID_BROADCAST && HasHandler(entry.cls, entry.toolId)) return 0;
  entry.id = nextId_++;
  const Registration id = entry.id;
  entries_.push_back(std::move(entry));
  return id;
}

std::int32_t MessageBus::Register(std::uint32_t cls, std::uint32_t toolId, ToolHandler handler) {
  if (handler == nullptr) return 0;
  return Add(Entry{0, cls, toolId, handler, {}}) != 0 ? 1 : 0;
}

std::int32_t MessageBus::Unregister(std::uint32_t cls, std::uint32_t toolId, ToolHandler handler) {
  // The handler is compared as well, since several can share a class on ID_BROADCAST. One call
  // removes one entry, so a handler registered there twice needs two.
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.cls == cls && e.toolId == toolId && e.plain == handler;
  });
  if (found == entries_.end()) return 0;
  entries_.erase(found);
  return 1;
}

Registration MessageBus::RegisterTool(std::uint32_t cls, std::uint32_t toolId,
                                      HostHandler handler) {
  if (!handler) return 0;
  return Add(Entry{0, cls, toolId, nullptr, std::move(handler)});
}

void MessageBus::UnregisterTool(Registration registration) {
  std::erase_if(entries_, [&](const Entry& e) { return e.id == registration; });
}

bool MessageBus::HasHandler(std::uint32_t cls, std::uint32_t toolId) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.cls == cls && e.toolId == toolId; });
}

bool MessageBus::Live(Registration id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
}

std::int32_t MessageBus::Send(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                              std::int32_t* cell, std::uint32_t argc, const HostWord* args) {
  // The receivers are chosen first; one that a handler unregisters meanwhile is skipped.
  std::vector<Registration> receivers;
  for (const Entry& e : entries_) {
    if (e.cls == cls && e.toolId == dest) receivers.push_back(e.id);
  }
  if (receivers.empty()) {
    ++undelivered_;
    return 0;
  }
  std::int32_t result = 0;
  for (Registration id : receivers) {
    if (!Live(id)) continue;
    // No iterator or reference is kept across a call, since a handler that registers or
    // unregisters can move the entries.
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (found->plain != nullptr) {
      const ToolHandler plain = found->plain;
      // Each receiver overwrites the result: answers of 1 and then 0 return 0.
      result = plain(msg, cell, argc, args);
    } else {
      const HostHandler tool = found->tool;  // a copy: the handler may unregister itself
      result = tool(msg, cell, argc, args);
    }
  }
  return result;
}

void MessageBus::Post(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg, std::uint32_t argc,
                      const HostWord* args) {
  // Null args give an empty copy whatever argc says, and the handler is then told 0 arguments.
  std::vector<HostWord> copy(args, args + (args != nullptr ? argc : 0));
  loop_.Post([this, alive = std::weak_ptr<bool>(alive_), cls, dest, msg, copy = std::move(copy)] {
    // Tested before any member is used, because this points to nothing once the bus is gone.
    if (alive.expired()) return;
    std::int32_t cell = 0;
    Send(cls, dest, msg, &cell, static_cast<std::uint32_t>(copy.size()), copy.data());
  });
}

}  // namespace t7::runtime
