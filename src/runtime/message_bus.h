// message_bus.h: the host's message bus between tools, by class and tool id, on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/host_services.h"
#include "runtime/event_loop.h"

namespace t7::runtime {

// A host-side tool's handler: number, the sender's result cell, argument count and the argument
// array (or atom record). Its result is what SendToolMessage returns.
using HostHandler = std::function<std::int32_t(std::uint32_t number, std::int32_t* cell,
                                               std::uint32_t argc, const HostWord* args)>;
using Registration = std::uint64_t;  // 0: refused

// MessageBus: a message to ID_BROADCAST goes to every handler registered on ID_BROADCAST for
// its class, in the order they registered; any other destination has at most one handler per
// class. Handlers may register, unregister, send and post from inside a handler.
class MessageBus {
 public:
  explicit MessageBus(EventLoop& loop) : loop_(loop) {}

  // Plain handlers (the module's). Non-zero means registered; a second handler for the same
  // class and a non-broadcast id is refused.
  std::int32_t Register(std::uint32_t cls, std::uint32_t toolId, ToolHandler handler);
  std::int32_t Unregister(std::uint32_t cls, std::uint32_t toolId, ToolHandler handler);
  // Host-side tools.
  Registration RegisterTool(std::uint32_t cls, std::uint32_t toolId, HostHandler handler);
  void UnregisterTool(Registration registration);
  bool HasHandler(std::uint32_t cls, std::uint32_t toolId) const;

  // Send: synchronous; the last handler's result (0 when none took it).
  std::int32_t Send(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg, std::int32_t* cell,
                    std::uint32_t argc, const HostWord* args);
  // Post: the arguments are copied; delivered later by the loop, in posting order.
  void Post(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg, std::uint32_t argc,
            const HostWord* args);

  // Messages that found no handler (for the log and the tests).
  std::uint64_t Undelivered() const { return undelivered_; }

 private:
  struct Entry {
    Registration id;
    std::uint32_t cls;
    std::uint32_t toolId;
    ToolHandler plain;  // exactly one of plain and tool is set
    HostHandler tool;
  };
  Registration Add(Entry entry);
  bool Live(Registration id) const;

  EventLoop& loop_;
  std::vector<Entry> entries_;
  Registration nextId_ = 1;
  std::uint64_t undelivered_ = 0;
  // Posted messages hold this weakly: none is delivered after the bus is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace t7::runtime
