// Every call of the C API from inside every callback of the same link, while blocks go both
// ways through the link's queue: nothing breaks (the sanitize build checks the memory) and the
// link ends in one of its states.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"

namespace t7::api::testing {
namespace {

constexpr std::uint32_t BLOCKS = 40;
constexpr std::uint64_t SETTLE_MS = 5000;

struct Call {
  const char* name;
  std::function<void(MemoryPair&)> run;
};

const std::vector<Call>& Calls() {
  static const std::uint8_t data[] = {'r', 'e'};
  static const std::vector<Call> calls = {
      {"send", [](MemoryPair& p) { t7_link_send(p.link(), 7, data, sizeof data); }},
      {"feed", [](MemoryPair& p) { t7_link_feed(p.link(), data, sizeof data); }},
      {"tick", [](MemoryPair& p) { t7_link_tick(p.link(), p.now); }},
      {"stop", [](MemoryPair& p) { t7_link_stop(p.link()); }},
      {"fail", [](MemoryPair& p) { t7_link_fail(p.link(), nullptr); }},
      {"game", [](MemoryPair& p) { t7_link_game(p.link()); }},
      {"return", [](MemoryPair& p) { t7_link_return(p.link()); }},
      // The far end hears nothing of the new link: it answers an INIT only on a new channel.
      {"open",
       [](MemoryPair& p) {
         p.connected = false;
         p.Open();
       }},
      {"writable", [](MemoryPair& p) { t7_link_writable(p.link()); }},
      {"a queue of one block",
       [](MemoryPair& p) { t7_link_set_option(p.link(), T7_OPT_QUEUE_BLOCKS, 1); }},
      {"write counts", [](MemoryPair& p) { t7_link_set_option(p.link(), T7_OPT_WRITE_COUNTS, 1); }},
      {"free",
       [](MemoryPair& p) {
         t7_link_free(p.link());
         p.Disown();
       }},
  };
  return calls;
}

enum class Callback { kWrite, kBlock, kEvent, kAcked };

TEST(ApiReentry, EveryCallFromInsideEveryCallback) {
  const std::pair<Callback, const char*> callbacks[] = {{Callback::kWrite, "write"},
                                                        {Callback::kBlock, "block"},
                                                        {Callback::kEvent, "event"},
                                                        {Callback::kAcked, "acked"}};
  for (const auto& [callback, callbackName] : callbacks) {
    for (const Call& call : Calls()) {
      SCOPED_TRACE(std::string(call.name) + " inside " + callbackName);
      MemoryPair pair;
      ASSERT_TRUE(pair.OpenUp());
      bool done = false;
      // Once, a little way into the traffic, so that frames are in flight and queued.
      const auto once = [&] {
        if (done || pair.rec.blocks.size() < 3) return;
        done = true;
        call.run(pair);
      };
      switch (callback) {
        case Callback::kWrite: {
          const auto forward = pair.rec.onWrite;
          pair.rec.onWrite = [&, forward](const std::uint8_t* bytes, std::size_t length) {
            forward(bytes, length);
            once();
          };
          break;
        }
        case Callback::kBlock:
          pair.rec.afterBlock = [&](const Recorder::Block&) { once(); };
          break;
        case Callback::kEvent:
          // The room event comes only after a FULL: the queue is made short for it.
          t7_link_set_option(pair.link(), T7_OPT_QUEUE_BLOCKS, 1);
          pair.rec.afterEvent = [&](int) { once(); };
          break;
        case Callback::kAcked:
          pair.rec.afterAck = [&](std::uint16_t) { once(); };
          break;
      }
      for (std::uint32_t i = 0; i < BLOCKS && pair.link() != nullptr; ++i) {
        const std::string text = "block " + std::to_string(i);
        t7_link_send(pair.link(), 1, reinterpret_cast<const std::uint8_t*>(text.data()),
                     text.size());
        pair.Pump();
      }
      if (pair.link() == nullptr) continue;
      pair.Advance(SETTLE_MS, 100);
      if (pair.link() == nullptr) continue;
      const int state = t7_link_state(pair.link());
      EXPECT_GE(state, T7_STATE_DOWN);
      EXPECT_LE(state, T7_STATE_LINE_RELEASED);
    }
  }
}

}  // namespace
}  // namespace t7::api::testing
