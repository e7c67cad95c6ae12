// host_tool.cpp: a client tool on the bus.
#include "runtime/host_tool.h"

#include <algorithm>
#include <utility>

#include "host/callback_pool.h"
#include "link/constants.h"
#include "link/frame.h"
#include "module/tool_entry.h"

namespace t7::runtime {
namespace {

// Lets one client exchange blocks and announcements with the link module over the host's bus. The
// constructor takes two plain functions from the pool and registers three listeners; the
// destructor gives them all back. A block goes out through SendBlock and SendRaw, which queue its
// two callbacks before the send; the module's reports then reach RunSent and RunAcked, which lead
// to the front of the matching queue. Functions and listeners hold this object's address, so it
// must outlive their registration.
constexpr std::size_t DATA_ARG = 0;
constexpr std::size_t LENGTH_ARG = 1;
constexpr std::size_t TRAILING_ZERO = 1;  // the module counts a zero byte after the data
constexpr std::uint32_t TOKEN_LOW_BITS = 0xFFFF;
constexpr std::int32_t CALLBACK_RESULT = 0;  // the module ignores what onSent and onAcked give

// The plain functions of every tool, two a tool.
constexpr std::size_t TOOL_CALLBACK_SLOTS = 32;
using ToolCallbacks = CallbackPool<TOOL_CALLBACK_SLOTS>;

}  // namespace

HostTool::HostTool(HostRuntime& runtime) : runtime_(runtime) {
  sentFn_ = ToolCallbacks::Acquire({&RunSent, this});
  ackedFn_ = ToolCallbacks::Acquire({&RunAcked, this});
  tokens_ = runtime_.Bus().RegisterTool(
      CLASS_TOKEN, ID_BROADCAST,
      [this](std::uint32_t token, std::int32_t*, std::uint32_t argc, const HostWord* args) {
        // Both words are read below, so argc must be at least 2.
        if (argc <= LENGTH_ARG || args == nullptr) return 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(args[DATA_ARG]);
        const std::size_t counted = args[LENGTH_ARG] & LOW16_MASK;
        // A counted length of 6 gives 5 bytes of data. A count of 0 stays 0, where the subtraction
        // would wrap to a huge size_t.
        const std::size_t length = counted >= TRAILING_ZERO ? counted - TRAILING_ZERO : 0;
        if (onBlock_) onBlock_(static_cast<std::uint16_t>(token & TOKEN_LOW_BITS), data, length);
        return 0;
      });
  events_ = runtime_.Bus().RegisterTool(
      CLASS_MESSAGE, ID_BROADCAST,
      [this](std::uint32_t msg, std::int32_t*, std::uint32_t, const HostWord*) {
        const std::uint32_t event = msg & LOW16_MASK;
        // Cleared before onEvent_ runs, so blocks the client sends from its handler are not wiped,
        // and Unacknowledged() already gives 0 there.
        if (event == EVENT_LINK_STOPPED) ForgetOutstanding();
        if (onEvent_ && (event == EVENT_LINK_UP || event == EVENT_LINK_STOPPED ||
                         event == EVENT_LINE_RELEASED || event == EVENT_LINK_RESTORED)) {
          onEvent_(event);
        }
        return 0;
      });
  alerts_ = runtime_.AddAlertListener([this](const std::string& text, HostWord) {
    if (onAlert_) onAlert_(text);
  });
}

HostTool::~HostTool() {
  runtime_.Bus().UnregisterTool(tokens_);
  runtime_.Bus().UnregisterTool(events_);
  runtime_.RemoveAlertListener(alerts_);
  ToolCallbacks::Release(sentFn_);
  ToolCallbacks::Release(ackedFn_);
}

std::int32_t HostTool::Start() {
  // Waiters left over would sit at the front and be run for the new link's first blocks.
  ForgetOutstanding();
  return runtime_.SendAtom(ID_SELF, ATOM_T7_START);
}

void HostTool::Stop() {
  runtime_.SendAtom(ID_SELF, ATOM_STOP);
}

std::int32_t HostTool::SendBlock(std::uint16_t token, const std::uint8_t* data, std::size_t length,
                                 std::function<void()> onSent, std::function<void()> onAcked) {
  if (length > MAX_BLOCK_TEXT) return SEND_REFUSED;
  std::uint8_t block[MAX_DATA_PAYLOAD];
  WriteToken(block, token);
  // An empty block may come with null data; only its token is sent.
  if (length != 0) std::copy(data, data + length, block + TOKEN_BYTES);
  return SendRaw(block, static_cast<std::uint16_t>(length + TOKEN_BYTES), std::move(onSent),
                 std::move(onAcked));
}

std::int32_t HostTool::SendRaw(const std::uint8_t* block, std::uint16_t length,
                               std::function<void()> onSent, std::function<void()> onAcked) {
  // Without its two plain functions the tool could not keep count of its blocks.
  if (sentFn_ == nullptr || ackedFn_ == nullptr) {
    runtime_.Log().Host("block refused: no callback left in the pool for this tool");
    return SEND_REFUSED;
  }
  // Queued before the send: the module may run onSent or onAcked before message 6 returns.
  const std::uint64_t number = nextBlock_++;
  // Both queues get an entry even for an empty callback. The module's reports name no block, so a
  // missing entry would shift every later callback to the wrong one.
  sentWaiters_.push_back({number, std::move(onSent)});
  ackWaiters_.push_back({number, std::move(onAcked)});
  const std::vector<HostWord> args = {reinterpret_cast<HostWord>(block), length,
                                      reinterpret_cast<HostWord>(sentFn_),
                                      reinterpret_cast<HostWord>(ackedFn_)};
  const std::int32_t result = runtime_.SendMessage(ID_SELF, MSG_SEND, args);
  // A refused block has to leave both queues, or the next report would run its callbacks. It is
  // found by number because a callback run during the call may have queued newer blocks behind it.
  if (result != SEND_ACCEPTED) {
    Withdraw(sentWaiters_, number);
    Withdraw(ackWaiters_, number);
    return result;
  }
  ++accepted_;
  return result;
}

void HostTool::ForgetOutstanding() {
  sentWaiters_.clear();
  ackWaiters_.clear();
}

void HostTool::Withdraw(Waiters& waiters, std::uint64_t block) {
  std::erase_if(waiters, [block](const Waiter& waiter) { return waiter.block == block; });
}

std::int32_t HostTool::RunSent(void* tool) {
  static_cast<HostTool*>(tool)->RanSent();
  return CALLBACK_RESULT;
}

std::int32_t HostTool::RunAcked(void* tool) {
  static_cast<HostTool*>(tool)->RanAcked();
  return CALLBACK_RESULT;
}

void HostTool::RanSent() {
  if (sentWaiters_.empty()) return;
  // Moved out and popped before it runs, since the callback may itself send a block or clear the
  // queue.
  auto waiter = std::move(sentWaiters_.front().run);
  sentWaiters_.pop_front();
  if (waiter) waiter();
}

void HostTool::RanAcked() {
  if (ackWaiters_.empty()) return;
  auto waiter = std::move(ackWaiters_.front().run);
  ackWaiters_.pop_front();
  // Counted even when the block has no callback, but not for a report that finds the queue empty,
  // as after ForgetOutstanding.
  ++acknowledged_;
  if (waiter) waiter();
}

}  // namespace t7::runtime
