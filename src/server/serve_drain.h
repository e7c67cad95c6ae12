// serve_drain.h: the far end's orderly stop. Once started (SIGTERM), no link takes a new block
// (ServiceEngine::StopTaking), and each is ended as soon as everything it holds is acknowledged
// (nothing waits to be sent, nothing is in flight, no acknowledgement is owed): at once, or when
// its application is told that it has become quiet (LinkQuiet); every link that is left when the
// drain limit has passed is ended then. No timer looks at the links meanwhile. EndNow ends them
// all at once (a second SIGINT).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/event_loop.h"
#include "server/service_connection.h"

namespace t7::service {

inline constexpr char DRAINED_TEXT[] = "the service stops: everything acknowledged";
inline constexpr char DRAIN_LIMIT_TEXT[] = "the service stops: the drain limit has passed";
inline constexpr char STOP_NOW_TEXT[] = "the service stops at once";

class ServeDrain {
 public:
  // EachLink: calls fn for every open link.
  using EachLink = std::function<void(const std::function<void(ServiceConnection&)>& fn)>;

  ServeDrain(runtime::EventLoop& loop, EachLink eachLink)
      : loop_(loop), eachLink_(std::move(eachLink)) {}
  ~ServeDrain();
  ServeDrain(const ServeDrain&) = delete;
  ServeDrain& operator=(const ServeDrain&) = delete;

  // Start: links end as they are drained, the rest after limitMs.
  void Start(std::uint64_t limitMs);
  // LinkQuiet: a link's application was told that its link became quiet (ServiceApp::OnQuiet,
  // inside its engine's event). Once draining, the link is ended from the loop, after that event
  // has written its last frames, if find still gives it (none: it has gone) and it is quiet.
  void LinkQuiet(std::function<ServiceConnection*()> find);
  // EndNow: every link ends now.
  void EndNow() { EndEvery(STOP_NOW_TEXT, false); }
  bool started() const { return started_; }
  // cut: links ended before everything they held was acknowledged (at the limit, or at once).
  std::uint64_t cut() const { return cut_; }

 private:
  void EndEvery(const char* reason, bool onlyDrained);

  runtime::EventLoop& loop_;
  EachLink eachLink_;
  bool started_ = false;
  std::uint64_t cut_ = 0;
  runtime::TimerId limitTimer_ = runtime::NO_TIMER;
};

}  // namespace t7::service
