// engine_harness.h: a t7::Engine on the host double, for the engine's unit tests.
//
// The harness builds the engine directly (not the module) with plain callbacks that forward to
// it; the trace names them OnCommData, OnFatalError, OnTick and OnFrameTimer. Only one harness
// is current at a time (the newest): its engine is the one the forwarding functions reach.
//
//   EngineHarness h;
//   h.config().db = Bytes(50, 0);
//   h.engine().StartLink();
//   EXPECT_EQ(h.TakeTrace(), (std::vector<std::string>{"SendToolMessage 1 34 15", ...}));
//   ...
//   EXPECT_EQ(h.LeakReport(), "");  // in teardown: every block freed, every timer deleted
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/link.h"
#include "testhost/host_double.h"

namespace t7::testhost {

class EngineHarness {
 public:
  EngineHarness();
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  HostDouble& host() { return host_; }
  Engine& engine() { return engine_; }
  HostConfig& config() { return host_.config(); }
  static const EngineCallbacks& Callbacks();  // the forwarding functions

  // TakeTrace: the lines recorded since the last call.
  std::vector<std::string> TakeTrace() { return host_.TakeLines(); }

  // The host calling back: false or nullopt when nothing is installed or live.
  bool FireTick() { return host_.FireTimer(NAME_ON_TICK); }
  bool FireFrameTimer() { return host_.FireTimer(NAME_ON_FRAME_TIMER); }
  std::optional<std::int32_t> Comm(const std::vector<std::uint8_t>& bytes);
  std::optional<std::int32_t> Comm(const std::uint8_t* bytes, std::uint32_t count);
  std::optional<std::int32_t> Fatal(const char* text);

  // DeliverPosted: the posted messages, oldest first (and those posted meanwhile), handled as
  // the module's message 13 does: a callback the engine posted and has not run yet is called.
  // Returns how many messages were taken off the queue.
  std::size_t DeliverPosted();

  // LeakReport: empty when no tagged block is live and no timer left; else what is.
  std::string LeakReport() const { return host_.LeakReport(); }

 private:
  HostDouble host_;
  Engine engine_;
};

}  // namespace t7::testhost
