// module_fixture.h: the module loaded into the runtime through its entry points, on virtual
// time, with the test as the service at the far end of an in-memory channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/tool_entry.h"
#include "runtime/host_runtime.h"
#include "runtime/host_tool.h"
#include "service_double.h"

namespace t7::runtime {

// Runs a loaded module in a test, with virtual time and no socket. SetUp stores an init record in
// a fresh database; Load then builds the channel, the host and the tool in that order, and
// OpenLink starts the link and answers its first frame. A test calls Load before OpenLink, since
// the tool does not exist until then. Callbacks fill the lines, events, alerts and blocks vectors,
// which the test compares. TearDown ends the module and checks that no allocation or timer is
// left.
constexpr std::uint64_t SERVICE_SILENCE_MS = 130000;  // beyond the 120 s the module waits

class ModuleRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    db = RecordDatabase::Open(dir.File("t7.db"), &error);
    ASSERT_TRUE(db) << error;
    ASSERT_TRUE(db->Set(INIT_RECORD_ID, test::TestInitRecord(), &error));
    log.SetSink([this](const std::string& line) { lines.push_back(line); });
  }

  void Load(ChannelKind kind = ChannelKind::kNetwork, std::uint32_t speed = 0) {
    channel = std::make_unique<test::MemoryChannel>(loop, kind, speed);
    host = std::make_unique<HostRuntime>(loop, db.get(), log);
    host->AttachChannel(channel.get());
    ASSERT_EQ(host->LoadModule(), TOOL_INIT_OK);
    tool = std::make_unique<HostTool>(*host);
    tool->OnEvent([this](std::uint32_t event) { events.push_back(event); });
    tool->OnAlert([this](const std::string& text) { alerts.push_back(text); });
    tool->OnBlock([this](std::uint16_t token, const std::uint8_t* data, std::size_t length) {
      // Copies the bytes by length, so the record does not rely on data after the callback and
      // keeps zero bytes.
      blocks.emplace_back(token, std::string(reinterpret_cast<const char*>(data), length));
    });
  }

  void TearDown() override {
    tool.reset();
    // Null when a test never called Load.
    if (host) host->EndModule();
    if (host) {
      EXPECT_EQ(host->Allocator().LiveCount(), 0u) << host->Allocator().LeakReport();
      EXPECT_EQ(host->LiveTimers(), 0u);
    }
    host.reset();
  }

  // Opens the link: atom 0, the INIT frame, the service's ACK.
  test::Frame OpenLink() {
    EXPECT_EQ(tool->Start(), RESULT_DONE);
    auto frames = channel->TakeFrames();
    EXPECT_EQ(frames.size(), 1u);
    channel->Receive(test::ServiceFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));
    // Compares the whole list, so a second OpenLink in one test would fail here.
    EXPECT_EQ(events, (std::vector<std::uint32_t>{EVENT_LINK_UP}));
    return frames.empty() ? test::Frame{} : frames[0];
  }

  test::TempDir dir;
  std::unique_ptr<RecordDatabase> db;
  SimulatedLoop loop;
  DiagLog log{loop};
  std::unique_ptr<test::MemoryChannel> channel;
  std::unique_ptr<HostRuntime> host;
  std::unique_ptr<HostTool> tool;
  std::vector<std::string> lines;
  std::vector<std::uint32_t> events;
  std::vector<std::string> alerts;
  std::vector<std::pair<std::uint16_t, std::string>> blocks;
};

}  // namespace t7::runtime
