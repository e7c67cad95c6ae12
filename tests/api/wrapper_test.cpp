// t7::Link, the C++ wrapper: lambdas as handlers, the link up, a block there and back with its
// acknowledgement, and the link released with the object.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/services.h"
#include "t7/link.hpp"

namespace {

TEST(ApiWrapper, ALinkWithLambdasCarriesABlockThereAndBack) {
  t7::service::EchoService echo;
  t7::service::ServiceEngine service(t7::service::ServiceConfig{}, 0, &echo);
  std::vector<std::uint8_t> toService;
  std::vector<std::string> logs;
  auto link = std::make_unique<t7::Link>(
      [&](const std::uint8_t* bytes, std::size_t length) {
        toService.insert(toService.end(), bytes, bytes + length);
        return 0;
      },
      [&](std::uint32_t, const char* text) { logs.emplace_back(text); });
  std::vector<int> events;
  std::vector<std::string> blocks;
  std::vector<std::uint16_t> acks;
  link->OnEvent([&](int event, const char*) { events.push_back(event); });
  link->OnBlock([&](std::uint16_t, const std::uint8_t* data, std::size_t length) {
    blocks.emplace_back(reinterpret_cast<const char*>(data), length);
  });
  link->OnAcked([&](std::uint16_t token) { acks.push_back(token); });
  const auto exchange = [&](t7::service::Millis now) {
    link->Tick(static_cast<std::uint64_t>(now));
    service.OnTime(now);
    for (int round = 0; round < 10 && (!toService.empty() || service.HasOutput()); ++round) {
      const auto bytes = std::move(toService);
      toService.clear();
      service.OnBytes(bytes.data(), bytes.size(), now);
      const auto out = service.TakeOutput();
      link->Feed(out.data(), out.size());
    }
  };

  const std::uint8_t record[64] = {};
  ASSERT_EQ(link->Open(record, sizeof record), T7_OK);
  exchange(0);
  ASSERT_EQ(link->State(), T7_STATE_UP);
  const std::string text = "there and back";
  ASSERT_EQ(link->Send(42, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), T7_OK);
  for (t7::service::Millis now = 10; now <= 1000; now += 10) exchange(now);
  EXPECT_EQ(events, std::vector<int>{T7_EVENT_UP});
  EXPECT_EQ(blocks, std::vector<std::string>{text});
  EXPECT_EQ(acks, std::vector<std::uint16_t>{42});
  EXPECT_EQ(link->Stats().blocks_acked, 1u);
  EXPECT_FALSE(logs.empty());
  link.reset();  // frees the link; the sanitizers see anything left behind
}

}  // namespace
