// module_session.h: the module on one channel for one client tool, as `t7 connect` and `t7 demo`
// run it: the channel attached, the module loaded and given its flags, the tool made and
// started; at the end the link stopped, the module ended and what it wrote last let out. The
// texts of its failures are here, once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/channel.h"
#include "runtime/diag_log.h"
#include "runtime/event_loop.h"
#include "runtime/host_runtime.h"
#include "runtime/host_tool.h"
#include "runtime/record_db.h"

namespace t7::runtime {

// Every bit of the INIT frame's flags word: all are cleared before a session's own are set.
inline constexpr std::uint32_t ALL_INIT_FLAGS = 0xFFFF;
// End's limit for a caller that lets nothing more leave after the module's end.
inline constexpr std::uint64_t NO_DRAIN = 0;

// ModuleSession: its steps in their order are Open, Start, the caller's run of the loop, Stop
// and End. The host (with its counters) lives as long as the session; the tool from Open to
// End. A session that goes before End (after a failed Open or Start) ends the module without
// letting anything more leave.
class ModuleSession {
 public:
  // The channel must outlive the session. where: the channel's name in the error texts; empty
  // when the user named none.
  ModuleSession(EventLoop& loop, RecordDatabase* database, DiagLog& log, Channel& channel,
                std::string where = {});
  ~ModuleSession();
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  // Open: attaches the channel, loads the module, gives it initFlags as the flags word of its
  // INIT frame (none: the module keeps its own), and makes the tool. False, with the text in
  // *error, when the module did not register its handlers.
  bool Open(std::optional<std::uint32_t> initFlags, std::string* error);
  // Start: the tool starts the link. False, with the text in *error, when the module found no
  // comm channel.
  bool Start(std::string* error);
  // Stop: the tool stops the link, if the module holds a comm handle (a link that ended by
  // itself holds none).
  void Stop();
  // End: the tool goes, the module ends and unloads, and what it wrote last gets up to
  // drainLimitMs of the loop's time to leave while the channel is open. Later calls do nothing.
  void End(std::uint64_t drainLimitMs);

  HostRuntime& Host() { return host_; }
  const HostRuntime& Host() const { return host_; }
  // Tool: from Open to End.
  HostTool& Tool() { return *tool_; }
  const HostTool& Tool() const { return *tool_; }

 private:
  EventLoop& loop_;
  Channel& channel_;
  std::string where_;
  HostRuntime host_;
  std::unique_ptr<HostTool> tool_;
  bool ended_ = false;
};

}  // namespace t7::runtime
