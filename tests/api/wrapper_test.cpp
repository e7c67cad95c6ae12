// t7::Link, the C++ wrapper: lambdas as handlers, the link up, a block there and back with its
// acknowledgement, and the link released with the object; a handler that throws fails the link
// and nothing of it stays behind; a Link moved keeps its link and handlers.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/services.h"
#include "t7/link.hpp"

namespace {

// EchoPeer: the echo service's engine in memory, and a channel to it that keeps what a link
// writes until Exchange hands it over.
struct EchoPeer {
  t7::service::EchoService echo;
  t7::service::ServiceEngine service{t7::service::ServiceConfig{}, 0, &echo};
  std::vector<std::uint8_t> toService;

  t7::Link::Write Channel() {
    return [this](const std::uint8_t* bytes, std::size_t length) {
      toService.insert(toService.end(), bytes, bytes + length);
      return 0;
    };
  }
  void Exchange(t7::Link& link, t7::service::Millis now) {
    link.Tick(static_cast<std::uint64_t>(now));
    service.OnTime(now);
    for (int round = 0; round < 10 && (!toService.empty() || service.HasOutput()); ++round) {
      const auto bytes = std::move(toService);
      toService.clear();
      service.OnBytes(bytes.data(), bytes.size(), now);
      const auto out = service.TakeOutput();
      link.Feed(out.data(), out.size());
    }
  }
  void Run(t7::Link& link, t7::service::Millis from, t7::service::Millis to) {
    for (t7::service::Millis now = from; now <= to; now += 10) Exchange(link, now);
  }
};

const std::uint8_t RECORD[64] = {};
const std::string TEXT = "there and back";

int SendText(t7::Link& link, std::uint16_t token) {
  return link.Send(token, reinterpret_cast<const std::uint8_t*>(TEXT.data()), TEXT.size());
}

TEST(ApiWrapper, ALinkWithLambdasCarriesABlockThereAndBack) {
  EchoPeer peer;
  std::vector<std::string> logs;
  auto link = std::make_unique<t7::Link>(
      peer.Channel(), [&](std::uint32_t, const char* text) { logs.emplace_back(text); });
  std::vector<int> events;
  std::vector<std::string> blocks;
  std::vector<std::uint16_t> acks;
  link->OnEvent([&](int event, const char*) { events.push_back(event); });
  link->OnBlock([&](std::uint16_t, const std::uint8_t* data, std::size_t length) {
    blocks.emplace_back(reinterpret_cast<const char*>(data), length);
  });
  link->OnAcked([&](std::uint16_t token) { acks.push_back(token); });

  ASSERT_EQ(link->Open(RECORD, sizeof RECORD), T7_OK);
  peer.Exchange(*link, 0);
  ASSERT_EQ(link->State(), T7_STATE_UP);
  ASSERT_EQ(SendText(*link, 42), T7_OK);
  peer.Run(*link, 10, 1000);
  EXPECT_EQ(events, std::vector<int>{T7_EVENT_UP});
  EXPECT_EQ(blocks, std::vector<std::string>{TEXT});
  EXPECT_EQ(acks, std::vector<std::uint16_t>{42});
  EXPECT_EQ(link->Stats().blocks_acked, 1u);
  EXPECT_FALSE(logs.empty());
  link.reset();  // frees the link; the sanitizers see anything left behind
}

// Each handler in turn throws (once, or every time it runs); the call that ran it returns, the link
// has stopped with the exception's text, and the sanitizers' leak check at exit finds nothing of
// it.
TEST(ApiWrapper, AHandlerThatThrowsFailsTheLinkWithItsText) {
  enum Thrower { kWrite, kBlock, kEvent, kAcked, kLog };
  const struct {
    const char* name;
    Thrower thrower;
    bool always;  // or only once
  } cases[] = {{"write", kWrite, false},
               {"block", kBlock, false},
               {"event", kEvent, false},
               {"acked", kAcked, false},
               {"log", kLog, false},
               {"log, every time", kLog, true},
               {"write, every time", kWrite, true},
               {"event, every time", kEvent, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoPeer peer;
    bool armed = false;
    int thrown = 0;
    const auto maybeThrow = [&](Thrower where) {
      if (armed && where == c.thrower) {
        armed = c.always;
        ++thrown;
        throw std::runtime_error("boom");
      }
    };
    const t7::Link::Write channel = peer.Channel();
    t7::Link link(
        [&](const std::uint8_t* bytes, std::size_t length) {
          maybeThrow(kWrite);
          return channel(bytes, length);
        },
        [&](std::uint32_t, const char*) { maybeThrow(kLog); });
    std::vector<std::string> stops;
    link.OnEvent([&](int event, const char* text) {
      if (event == T7_EVENT_STOPPED) stops.emplace_back(text != nullptr ? text : "");
      maybeThrow(kEvent);
    });
    link.OnBlock([&](std::uint16_t, const std::uint8_t*, std::size_t) { maybeThrow(kBlock); });
    link.OnAcked([&](std::uint16_t) { maybeThrow(kAcked); });
    ASSERT_EQ(link.Open(RECORD, sizeof RECORD), T7_OK);
    armed = c.thrower == kEvent;  // its first call is T7_EVENT_UP
    peer.Exchange(link, 0);
    ASSERT_EQ(link.State(), c.thrower == kEvent ? T7_STATE_DOWN : T7_STATE_UP);
    armed = armed || c.thrower != kEvent;
    EXPECT_NO_THROW({
      SendText(link, 1);
      peer.Run(link, 10, 1000);
    });
    EXPECT_NE(thrown, 0) << "the handler ran";
    EXPECT_EQ(link.State(), T7_STATE_DOWN);
    EXPECT_EQ(stops, std::vector<std::string>{"a t7::Link handler threw: boom"});
  }
}

TEST(ApiWrapper, AMovedLinkKeepsItsLinkAndHandlers) {
  EchoPeer peer;
  std::vector<std::string> blocks;
  t7::Link first(peer.Channel());
  first.OnBlock([&](std::uint16_t, const std::uint8_t* data, std::size_t length) {
    blocks.emplace_back(reinterpret_cast<const char*>(data), length);
  });
  ASSERT_EQ(first.Open(RECORD, sizeof RECORD), T7_OK);
  t7::Link second(std::move(first));
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(first.State(), T7_ERR_INVALID) << "a moved-from Link holds no link";
  peer.Exchange(second, 0);
  ASSERT_EQ(second.State(), T7_STATE_UP);

  // Assigned over a link of its own: that one is freed, this one goes on where it was.
  EchoPeer otherPeer;
  t7::Link third(otherPeer.Channel());
  ASSERT_EQ(third.Open(RECORD, sizeof RECORD), T7_OK);
  third = std::move(second);
  ASSERT_EQ(SendText(third, 5), T7_OK);
  peer.Run(third, 10, 1000);
  EXPECT_EQ(blocks, std::vector<std::string>{TEXT});
  EXPECT_EQ(third.Stats().blocks_acked, 1u);
}

}  // namespace
