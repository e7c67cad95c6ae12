// capture_file.h: `--capture FILE` for the verbs: one pcapng file, an interface per tapped
// channel, and the tap itself, a channel that passes everything through to the channel it wraps
// and records both directions, cut into frames, on its interface. Taps on several threads may
// share one file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "capture/pcapng.h"
#include "runtime/channel.h"
#include "runtime/event_loop.h"

namespace t7::runtime {

// Clock of the timestamps: the wall clock, or the event loop's own time (a simulated run's).
enum class CaptureClock { kWall, kLoop };

class CaptureFile {
 public:
  // Open: a new capture at path. Null with a one-line reason in *error.
  static std::unique_ptr<CaptureFile> Open(const std::string& path, CaptureClock clock,
                                           std::string* error);

  // Tap: a channel that is inner with both directions recorded on a new interface called name.
  // The tap owns inner. Outbound records are what this side wrote, inbound what it received.
  std::unique_ptr<Channel> Tap(EventLoop& loop, std::unique_ptr<Channel> inner,
                               const std::string& name);
  // Tap of a channel that someone else owns; the tap must go before inner does.
  std::unique_ptr<Channel> Tap(EventLoop& loop, Channel& inner, const std::string& name);

  // Record: one record now on interface, as the taps write them.
  void Record(std::uint32_t interfaceId, const EventLoop& loop, capture::Direction direction,
              const std::uint8_t* bytes, std::size_t count);
  std::uint32_t AddInterface(const std::string& name, const std::string& description) {
    const std::lock_guard<std::mutex> hold(lock_);
    return writer_.AddInterface(name, description);
  }
  bool Failed() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return writer_.Failed();
  }

 private:
  explicit CaptureFile(CaptureClock clock) : clock_(clock) {}
  std::uint64_t NowUs(const EventLoop& loop) const;

  CaptureClock clock_;
  // The file is shared by the loops of every thread that taps channels: each write holds it.
  mutable std::mutex lock_;
  capture::PcapngWriter writer_;
};

// TapIf: capture's tap of channel when a capture is asked for, else channel itself: the one
// call with which a verb wires `--capture` into its channels.
std::unique_ptr<Channel> TapIf(CaptureFile* capture, EventLoop& loop,
                               std::unique_ptr<Channel> channel, const std::string& name);

}  // namespace t7::runtime
