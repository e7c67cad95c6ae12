// host_tool.h: a client of the link module as a tool on the host's bus: it sends blocks with
// message 6 and hears deliveries (CLASS_TOKEN), link announcements and alerts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "host/host_services.h"
#include "link/constants.h"
#include "runtime/host_runtime.h"

namespace t7::runtime {

// Announcements of the module on ID_BROADCAST that a client hears.
inline constexpr std::uint32_t EVENT_LINK_UP = MSG_LINK_UP;
inline constexpr std::uint32_t EVENT_LINK_STOPPED = MSG_LINK_STOPPED;
inline constexpr std::uint32_t EVENT_LINE_RELEASED = MSG_LINE_RELEASE;
inline constexpr std::uint32_t EVENT_LINK_RESTORED = MSG_LINK_RESTORED;
// Most text one block can carry: the largest block less its two token bytes.
inline constexpr std::size_t MAX_BLOCK_TEXT = MAX_DATA_PAYLOAD - TOKEN_BYTES;

// HostTool: one client. Blocks are acknowledged oldest first, so the tool keeps the per-block
// callbacks in order and runs the front one on each call of its one onSent and onAcked function.
// Those two are plain functions of a pool that every tool of the program shares; a tool that
// finds none left refuses its blocks.
class HostTool {
 public:
  using BlockHandler =
      std::function<void(std::uint16_t token, const std::uint8_t* data, std::size_t length)>;
  using EventHandler = std::function<void(std::uint32_t event)>;
  using AlertHandler = std::function<void(const std::string& text)>;

  explicit HostTool(HostRuntime& runtime);
  ~HostTool();
  HostTool(const HostTool&) = delete;
  HostTool& operator=(const HostTool&) = delete;

  // A delivered block: its token and its data without the zero byte the module adds.
  void OnBlock(BlockHandler handler) { onBlock_ = std::move(handler); }
  // EVENT_LINK_UP, EVENT_LINK_STOPPED, EVENT_LINE_RELEASED, EVENT_LINK_RESTORED.
  void OnEvent(EventHandler handler) { onEvent_ = std::move(handler); }
  void OnAlert(AlertHandler handler) { onAlert_ = std::move(handler); }

  // Start: atom 0 (T7_START); 1 when a channel was taken. Forgets blocks of an earlier link.
  std::int32_t Start();
  // Stop: atom 1.
  void Stop();
  // SendBlock: message 6 with token (low byte first) and data; 1 accepted, 2 refused. For an
  // accepted block, onSent and onAcked run when the module reports it written and acknowledged.
  std::int32_t SendBlock(std::uint16_t token, const std::uint8_t* data, std::size_t length,
                         std::function<void()> onSent = {}, std::function<void()> onAcked = {});
  // SendRaw: message 6 with the block as given (token included).
  std::int32_t SendRaw(const std::uint8_t* block, std::uint16_t length,
                       std::function<void()> onSent = {}, std::function<void()> onAcked = {});

  std::uint64_t Accepted() const { return accepted_; }
  std::uint64_t Acknowledged() const { return acknowledged_; }
  std::size_t Unacknowledged() const { return ackWaiters_.size(); }
  // ForgetOutstanding: blocks of a link that ended will never be acknowledged.
  void ForgetOutstanding();

 private:
  // A block's callback, under the number SendRaw gave the block.
  struct Waiter {
    std::uint64_t block;
    std::function<void()> run;
  };
  using Waiters = std::deque<Waiter>;
  // Withdraw: the block's waiter leaves the queue, if it is still there. The module's call may
  // have run waiters, or the link's end cleared them, before it returned.
  static void Withdraw(Waiters& waiters, std::uint64_t block);
  // RunSent, RunAcked: what the tool's pooled functions run, with the tool as context.
  static std::int32_t RunSent(void* tool);
  static std::int32_t RunAcked(void* tool);
  void RanSent();
  void RanAcked();

  HostRuntime& runtime_;
  Registration tokens_ = 0;
  Registration events_ = 0;
  std::uint64_t alerts_ = 0;
  HostCallback sentFn_ = nullptr;
  HostCallback ackedFn_ = nullptr;
  Waiters sentWaiters_;
  Waiters ackWaiters_;
  std::uint64_t nextBlock_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t acknowledged_ = 0;
  BlockHandler onBlock_;
  EventHandler onEvent_;
  AlertHandler onAlert_;
};

}  // namespace t7::runtime
