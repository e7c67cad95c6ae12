// The line on an event loop: when bytes are handed over, what a channel end reports, and that a
// close reaches the far end only after the bytes already on the line.
#include "line/line_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t7::line {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Arrival {
  std::uint64_t at;
  std::size_t count;
};

TEST(LinePump, AShortWriteArrivesWholeAndALongOneInChunks) {
  runtime::SimulatedLoop loop;
  LineConfig config;
  config.latency = 10 * NANOS_PER_MS;
  LineDirection direction(config, 1);
  std::vector<Arrival> arrivals;
  LinePump pump(loop, direction, [&](const std::uint8_t*, std::size_t count) {
    arrivals.push_back({loop.Now(), count});
  });
  const std::string text = "\r\nNO CARRIER\r\n";  // 14 bytes: 2 ms on the line
  pump.Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  loop.Run();
  ASSERT_EQ(arrivals.size(), 1u) << "a run of bytes is handed over when it ends";
  EXPECT_EQ(arrivals[0].count, text.size());
  EXPECT_EQ(arrivals[0].at, 12u);

  arrivals.clear();
  const Bytes frames(7000, 0x55);  // a second of line time, back to back
  pump.Send(frames.data(), frames.size());
  loop.Run();
  std::size_t total = 0;
  for (const Arrival& a : arrivals) {
    total += a.count;
    // A chunk's worth (5 ms), and what arrives until the next whole millisecond of the loop.
    EXPECT_LE(a.count, 42u);
  }
  EXPECT_EQ(total, frames.size());
  EXPECT_GE(arrivals.size(), 1000u / 6) << "a second of bytes in pieces of at most 6 ms";
}

// The modem's buffer empties by time: a writer watching for room is woken when the buffer holds
// no more than its mark, not before; bytes written while it waits move that time later.
TEST(SimulatedLine, AWatchedEndReportsWrittenWhenItsBufferHasEmptiedToTheMark) {
  constexpr std::size_t BURST = 700;  // 100 ms at the line's 7,000 bytes a second
  constexpr std::size_t MARK = 70;    // the last 10 ms of it
  runtime::SimulatedLoop loop;
  SimulatedLine line(loop, LineConfig{});
  runtime::Channel& client = line.clientEnd();
  std::vector<std::uint64_t> woken;
  std::vector<std::size_t> waitingThen;
  client.SetWrittenHandler([&] {
    woken.push_back(loop.Now());
    waitingThen.push_back(client.BytesWaiting());
  });
  const Bytes burst(BURST, 0x55);
  ASSERT_TRUE(client.Write(burst.data(), burst.size()));
  client.WatchWritten(MARK);
  loop.RunFor(50);
  EXPECT_TRUE(woken.empty()) << "woken at " << woken.front();
  ASSERT_TRUE(client.Write(burst.data(), burst.size()));  // another 100 ms behind it
  loop.RunFor(200);
  ASSERT_EQ(woken.size(), 1u) << "once per watch";
  EXPECT_GE(woken[0], 189u);
  EXPECT_LE(woken[0], 191u);
  EXPECT_LE(waitingThen[0], MARK);
  EXPECT_GT(waitingThen[0], 0u) << "not left until the buffer is empty";

  client.WatchWritten(BURST);  // met already: reported from the loop all the same
  EXPECT_EQ(woken.size(), 1u);
  loop.RunFor(0);
  EXPECT_EQ(woken.size(), 2u);
}

TEST(SimulatedLine, EndsCarryBytesBothWaysAndCloseAfterThem) {
  runtime::SimulatedLoop loop;
  LineConfig config;
  config.latency = 75 * NANOS_PER_MS;
  SimulatedLine line(loop, config);
  runtime::Channel& client = line.clientEnd();
  runtime::Channel& service = line.serviceEnd();
  EXPECT_EQ(client.Kind(), runtime::ChannelKind::kSerial);
  EXPECT_EQ(client.LineSpeed(), DEFAULT_LINE_BPS) << "the comm manager reports the line speed";

  Bytes atService;
  Bytes atClient;
  std::string serviceEnded;
  service.SetDataHandler(
      [&](const std::uint8_t* b, std::size_t n) { atService.insert(atService.end(), b, b + n); });
  service.SetEndHandler([&](const std::string& text) { serviceEnded = text; });
  client.SetDataHandler(
      [&](const std::uint8_t* b, std::size_t n) { atClient.insert(atClient.end(), b, b + n); });
  client.Start();
  service.Start();

  const Bytes up(700, 0x11);  // 100 ms on the line
  ASSERT_TRUE(client.Write(up.data(), up.size()));
  EXPECT_GT(client.BytesWaiting(), 600u) << "the modem's transmit buffer";
  const Bytes down = {1, 2, 3};
  ASSERT_TRUE(service.Write(down.data(), down.size()));
  client.Close();
  EXPECT_FALSE(client.Write(up.data(), up.size()));
  loop.Run();
  EXPECT_EQ(atService, up) << "what was on the line still arrives";
  EXPECT_EQ(atClient, Bytes{}) << "a closed end takes no more";
  EXPECT_EQ(serviceEnded, runtime::TEXT_REMOTE_CLOSED);
  EXPECT_GE(loop.Now(), 175u) << "after the last byte: 100 ms on the line and 75 ms latency";
}

}  // namespace
}  // namespace t7::line
