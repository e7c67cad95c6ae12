// capture_file.h: `--capture FILE` for the verbs: one pcapng file, an interface per tapped
// channel, and the tap itself, a channel that passes everything through to the channel it wraps
// and records both directions, cut into frames, on its interface. Taps on several threads may
// share one file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture/pcapng.h"
#include "runtime/channel.h"
#include "runtime/event_loop.h"

namespace t7::runtime {

// Clock of the timestamps: the wall clock, or the event loop's own time (a simulated run's).
enum class CaptureClock { kWall, kLoop };

// Side: the end of the link whose receiver reads what a tapped channel receives; what the
// channel writes is cut by the far end's rules. A channel of the line between the two ends (the
// line verb's) is read by no receiver: its records are the bytes as they passed, split plainly.
enum class Side { kModule, kService, kLine };

class CaptureFile {
 public:
  // Open: a new capture at path. Null with a one-line reason in *error.
  static std::unique_ptr<CaptureFile> Open(const std::string& path, CaptureClock clock,
                                           std::string* error);

  // Tap: a channel that is inner with both directions recorded on a new interface called name.
  // The tap owns inner. Outbound records are what this side wrote, inbound what it received,
  // frame by frame as side's receiver judged it, when it judged it.
  std::unique_ptr<runtime::Channel> Tap(runtime::EventLoop& loop,
                                        std::unique_ptr<runtime::Channel> inner,
                                        const std::string& name, Side side);
  // Tap of a channel that someone else owns; the tap must go before inner does.
  std::unique_ptr<runtime::Channel> Tap(runtime::EventLoop& loop, runtime::Channel& inner,
                                        const std::string& name, Side side);

  // Record: one record now on interface, as the taps write them.
  void Record(std::uint32_t interfaceId, const runtime::EventLoop& loop, capture::Direction direction,
              const std::uint8_t* bytes, std::size_t count);
  std::uint32_t AddInterface(const std::string& name, const std::string& description) {
    const std::lock_guard<std::mutex> hold(lock_);
    return writer_.AddInterface(name, description);
  }
  bool Failed() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return writer_.Failed();
  }
  // Problem: once Failed, the one line that says why and from when the records are missing.
  std::string Problem() const;
  // OnFailure: called once, on the thread whose write failed, with Problem(): the capture stops
  // there while the links go on.
  void OnFailure(std::function<void(const std::string&)> report) { onFailure_ = std::move(report); }

 private:
  explicit CaptureFile(CaptureClock clock) : clock_(clock) {}
  std::uint64_t NowUs(const runtime::EventLoop& loop) const;
  std::string ProblemHeld() const;  // Problem, with lock_ held

  CaptureClock clock_;
  std::function<void(const std::string&)> onFailure_;
  std::uint64_t written_ = 0;  // records written before a failure
  // The file is shared by the loops of every thread that taps channels: each write holds it.
  mutable std::mutex lock_;
  capture::PcapngWriter writer_;
};

// TapIf: capture's tap of channel when a capture is asked for, else channel itself: the one
// call with which a verb wires `--capture` into its channels.
std::unique_ptr<runtime::Channel> TapIf(CaptureFile* capture, runtime::EventLoop& loop,
                                        std::unique_ptr<runtime::Channel> channel,
                                        const std::string& name, Side side);

}  // namespace t7::runtime
