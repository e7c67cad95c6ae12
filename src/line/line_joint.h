// line_joint.h: one client joined to its own connection to a service through a simulated line of
// their own, on the real clock (what `t7 line` runs for every connection it accepts). A side that
// writes faster than the line carries, or faster than the far side reads, is not read from until
// its backlog has drained: memory stays bounded whatever the peers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "line/line_channel.h"
#include "line/line_sim.h"
#include "runtime/channel.h"
#include "runtime/event_loop.h"

namespace t7::line {

// Bytes of one direction on the line and unsent at its far end beyond which the near side is no
// longer read; reading goes on once half of them have gone.
inline constexpr std::size_t DEFAULT_LINE_BACKLOG = 64 * 1024;

class LineJoint {
 public:
  // Done: the joint has ended, with a one-line reason; it may be destroyed from a later task.
  using DoneHandler = std::function<void(const std::string& why)>;

  LineJoint(runtime::EventLoop& loop, const LineConfig& config,
            std::unique_ptr<runtime::Channel> client, std::unique_ptr<runtime::Channel> target,
            std::size_t backlogLimit = DEFAULT_LINE_BACKLOG);
  ~LineJoint();
  LineJoint(const LineJoint&) = delete;
  LineJoint& operator=(const LineJoint&) = delete;

  void Start(DoneHandler onDone);
  // Stop: closes both sides at once.
  void Stop();

  // Figures: bytes each way, bits flipped and drop bursts, for the report at the end.
  std::string Figures() const;
  const LineSimulator& line() const { return line_; }
  // Backlogs: bytes on the line towards the target (the service) and unsent to it; the same
  // towards the client.
  std::size_t BacklogToTarget() const;
  std::size_t BacklogToClient() const;

 private:
  struct Way;
  void Carry(Way& way, const std::uint8_t* bytes, std::size_t count);
  void Throttle(Way& way);
  void ResumeWhenDrained(Way& way);
  void End(const std::string& why, Way& way);

  runtime::EventLoop& loop_;
  LineSimulator line_;
  std::unique_ptr<runtime::Channel> client_;
  std::unique_ptr<runtime::Channel> target_;
  std::unique_ptr<LinePump> toTarget_;
  std::unique_ptr<LinePump> toClient_;
  std::unique_ptr<Way> up_;    // client to target
  std::unique_ptr<Way> down_;  // target to client
  std::size_t backlogLimit_;
  DoneHandler onDone_;
  bool ending_ = false;
};

}  // namespace t7::line
