// The library when the n-th allocation fails, for every n of a session that uses the link's
// queue of blocks and the bytes it holds for a channel that took fewer: no crash, and once the
// link is freed nothing it allocated is left. malloc and realloc of this program count and fail
// on demand, only while a session runs (the sanitize build keeps its own allocator and has no
// such test).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>

#include "link/constants.h"
#include "link/frame.h"
#include "t7/t7.h"

#if !defined(__SANITIZE_ADDRESS__)

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);

namespace {

bool armed = false;
long allocations = 0;
long failAt = 0;

bool FailNow() {
  return armed && ++allocations == failAt;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  return FailNow() ? nullptr : __libc_malloc(size);
}
extern "C" void* realloc(void* block, std::size_t size) {
  return FailNow() ? nullptr : __libc_realloc(block, size);
}

namespace t7::api::testing {
namespace {

constexpr int BLOCKS = 24;           // more than the window: some wait in the link's queue
constexpr long SESSIONS_MAX = 5000;  // hang guard: a session allocates far fewer times
constexpr std::size_t WRITTEN_MAX = 16384;

// The channel: takes half of the first write and nothing more until it is writable again,
// into a fixed buffer, so that the test itself allocates nothing while a session runs.
struct Channel {
  std::uint8_t bytes[WRITTEN_MAX];
  std::size_t length = 0;
  bool blocked = false;
};

int Write(void* user, const std::uint8_t* bytes, std::size_t length) {
  auto& channel = *static_cast<Channel*>(user);
  if (channel.blocked || channel.length + length > WRITTEN_MAX) return 0;
  const std::size_t took = channel.length == 0 ? length / 2 : length;
  for (std::size_t i = 0; i < took; ++i) channel.bytes[channel.length + i] = bytes[i];
  channel.length += took;
  channel.blocked = took < length;
  return static_cast<int>(took);
}

void FeedServiceFrame(t7_link* link, std::uint8_t type, std::uint8_t ack) {
  std::uint8_t frame[FRAME_OVERHEAD];
  const std::uint8_t none = 0;
  BuildFrame(frame, type, SEQ_INITIAL, ack, &none, 0, FrameDirection::kFromService);
  t7_link_feed(link, frame, sizeof frame);
}

// Session: a link up, blocks sent past the window, half of them acknowledged, the channel
// blocked and writable again, a game refused, then freed.
void Session() {
  static const t7_callbacks callbacks = {
      sizeof(t7_callbacks), &Write, nullptr, nullptr, nullptr, nullptr};
  static Channel channel;
  channel = Channel{};
  t7_link* link = t7_link_new(&callbacks, &channel);
  if (link == nullptr) return;
  t7_link_set_option(link, T7_OPT_WRITE_COUNTS, 1);
  t7_link_set_option(link, T7_OPT_QUEUE_BLOCKS, BLOCKS);
  const std::uint8_t record[64] = {};
  t7_link_tick(link, 0);
  t7_link_open(link, record, sizeof record, 0, T7_CONNECTION_NETWORK, 0);
  FeedServiceFrame(link, FRAME_ACK, SEQ_INITIAL);
  const std::uint8_t data[T7_MAX_BLOCK] = {};
  for (int i = 0; i < BLOCKS; ++i) t7_link_send(link, 1, data, sizeof data);
  channel.blocked = false;
  t7_link_writable(link);
  FeedServiceFrame(link, FRAME_ACK, static_cast<std::uint8_t>(SEQ_FIRST + WINDOW_SIZE / 2 - 1));
  t7_link_game(link);
  t7_link_tick(link, TICK_PERIOD_MS);
  t7_link_free(link);
}

TEST(ApiAllocation, EveryFailedAllocationLeavesNothingBehind) {
  // Once without failures and once with the first failing: what the C++ runtime allocates
  // once (for its first exception, say) is allocated before anything is counted.
  Session();
  allocations = 0;
  failAt = 1;
  armed = true;
  Session();
  armed = false;
  long session = 1;
  for (; session < SESSIONS_MAX; ++session) {
    const std::size_t before = mallinfo2().uordblks;
    allocations = 0;
    failAt = session;
    armed = true;
    Session();
    armed = false;
    EXPECT_EQ(mallinfo2().uordblks, before) << "allocation " << session << " failed";
    if (allocations < session) break;  // no allocation left to fail: every n was tried
  }
  EXPECT_LT(session, SESSIONS_MAX);
  EXPECT_GT(session, 10) << "the session allocates: queue, held bytes, frames";
}

}  // namespace
}  // namespace t7::api::testing

#endif  // !defined(__SANITIZE_ADDRESS__)
