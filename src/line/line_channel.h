// line_channel.h: the line simulator on an event loop. LinePump carries one direction's bytes
// to a sink at the times the line delivers them; SimulatedLine is a pair of channels joined by
// the simulated line, for running the module and the service in one process. On a
// SimulatedLoop the line runs on virtual time, on the real loop on the real clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line/line_sim.h"
#include "runtime/channel.h"
#include "runtime/event_loop.h"

namespace t7::line {

// Received bytes are handed over when a run of them ends (a pause on the line), as a UART's
// receive time-out does, or after this long within a long run.
inline constexpr std::uint64_t DEFAULT_CHUNK_MS = 5;

class LinePump {
 public:
  using Sink = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

  LinePump(runtime::EventLoop& loop, LineDirection& direction, Sink sink,
           std::uint64_t chunkMs = DEFAULT_CHUNK_MS);
  ~LinePump();
  LinePump(const LinePump&) = delete;
  LinePump& operator=(const LinePump&) = delete;

  // Send: the bytes go on the line now (the loop's time).
  void Send(const std::uint8_t* bytes, std::size_t count);
  // Pending: bytes under way; Idle: none.
  std::size_t Pending() const { return direction_.Pending(); }
  bool Idle() const { return Pending() == 0; }
  // Queued: bytes not yet on the line (the modem's transmit buffer).
  std::size_t Queued() const;
  // QueuedAtMostFrom: the loop's time (ms) from which Queued() is at most bytes.
  std::uint64_t QueuedAtMostFrom(std::size_t bytes) const;
  // WhenIdle: task runs (on the loop) once every byte sent so far has been delivered or lost.
  void WhenIdle(std::function<void()> task);
  // SetMovedHandler: handler runs after bytes have left the line (delivered, or lost on it), so
  // that a writer waiting for the line to drain is woken by the line itself.
  void SetMovedHandler(std::function<void()> handler) { onMoved_ = std::move(handler); }

 private:
  void Schedule();
  void Arrive();

  runtime::EventLoop& loop_;
  LineDirection& direction_;
  Sink sink_;
  std::uint64_t chunkMs_;
  runtime::TimerId timer_ = runtime::NO_TIMER;
  std::vector<std::uint8_t> arrived_;
  std::function<void()> whenIdle_;
  std::function<void()> onMoved_;
};

class SimulatedLine {
 public:
  enum class Mode {
    kConnect,  // the client's bytes reach the service end and back
    kReflect,  // the client's bytes come back to the client: a line that echoes
  };

  SimulatedLine(runtime::EventLoop& loop, const LineConfig& config,
                std::uint64_t chunkMs = DEFAULT_CHUNK_MS, Mode mode = Mode::kConnect);
  ~SimulatedLine();
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  // The dialling side (a serial line of the line's speed to the comm manager) and the service.
  runtime::Channel& clientEnd();
  runtime::Channel& serviceEnd();
  const LineSimulator& simulator() const { return line_; }

  class End;

 private:
  LineSimulator line_;
  std::unique_ptr<End> client_;
  std::unique_ptr<End> service_;
  std::unique_ptr<LinePump> clientToService_;
  std::unique_ptr<LinePump> serviceToClient_;
};

}  // namespace t7::line
