// The tap of `--capture`: what it records of a side's received bytes is what that side's reader
// took, when it took it, as its receiver judges it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/decode_input.h"
#include "capture/frame_splitter.h"
#include "runtime/capture_file.h"
#include "runtime/event_loop.h"

namespace t7::runtime {
namespace {

using capture::DecodeSource;
using capture::CaptureRecord;
using capture::Direction;
using capture::ParseHex;
using capture::SERVICE_RECEIVER;


using Bytes = std::vector<std::uint8_t>;

// ArrivingChannel: bytes arrive when the test says so.
class ArrivingChannel final : public runtime::Channel {
 public:
  using Channel::Channel;
  void Arrive(const Bytes& bytes) { Deliver(bytes.data(), bytes.size()); }
  void Start() override {}
  bool Write(const std::uint8_t*, std::size_t) override { return true; }
  std::size_t BytesWaiting() const override { return 0; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  runtime::ChannelKind Kind() const override { return runtime::ChannelKind::kNetwork; }
  std::string Name() const override { return "arriving"; }
};

Bytes Hex(const std::string& text) {
  Bytes bytes;
  EXPECT_TRUE(ParseHex(text, bytes, nullptr)) << text;
  return bytes;
}

TEST(CaptureTap, BytesHeldWhileTheReaderPausesAreRecordedWhenItTakesThem) {
  const std::string path = ::testing::TempDir() + "tap_" + std::to_string(::getpid()) + ".pcapng";
  runtime::SimulatedLoop loop;
  const Bytes ack = Hex("5A 17 10 00 03 7F 7F A4 0D");
  Bytes taken;
  {
    std::string error;
    auto file = CaptureFile::Open(path, CaptureClock::kLoop, &error);
    ASSERT_TRUE(file) << error;
    auto owned = std::make_unique<ArrivingChannel>(loop);
    ArrivingChannel& channel = *owned;
    auto tap = file->Tap(loop, std::move(owned), "service", Side::kService);
    tap->SetDataHandler(
        [&](const std::uint8_t* b, std::size_t n) { taken.insert(taken.end(), b, b + n); });
    tap->Start();
    // The frame's start, and its rest past the service's frame timeout, while the reader waits:
    // the reader gets the frame whole when it reads again.
    tap->PauseReading();
    channel.Arrive(Bytes(ack.begin(), ack.begin() + 3));
    loop.RunFor(SERVICE_RECEIVER.frameTimeoutMs + 1000);
    channel.Arrive(Bytes(ack.begin() + 3, ack.end()));
    tap->ResumeReading();
    loop.RunFor(1);
  }
  EXPECT_EQ(taken, ack);
  std::ifstream in(path, std::ios::binary);
  DecodeSource source;
  std::vector<CaptureRecord> records;
  ReadCapture(in, source, [&](const CaptureRecord& r) { records.push_back(r); });
  std::remove(path.c_str());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bytes, ack);
  EXPECT_EQ(records[0].direction, Direction::kInbound);
  EXPECT_EQ(records[0].timeUs, (SERVICE_RECEIVER.frameTimeoutMs + 1000) * 1000);
}

}  // namespace
}  // namespace t7::runtime
