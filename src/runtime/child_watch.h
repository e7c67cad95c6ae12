// child_watch.h: a child process watched on the loop through its pidfd: its exit is known as
// it happens, and a stop (SIGTERM to its process group, SIGKILL after a grace time) never
// blocks the loop. The child is always reaped.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace t7::runtime {

// ChildWatch: shared, and held by its own waits as well: once its owner lets go, it lives on
// the loop until the child is reaped. If the loop itself goes first (at process exit), its
// destructor reaps the child with a last blocking wait: the rest of the grace time, then SIGKILL.
class ChildWatch : public std::enable_shared_from_this<ChildWatch> {
 public:
  using ExitHandler = std::function<void()>;

  // Watch: watches child, the leader of its own process group, on the context's loop; a stop
  // gives it grace after SIGTERM. Null with the system's reason in *error when the child cannot
  // be watched (the caller still owns it then).
  static std::shared_ptr<ChildWatch> Watch(asio::io_context& context, pid_t child,
                                           std::chrono::milliseconds grace, std::string* error);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // SetExitHandler: runs once, on the loop, when the child has been reaped (not if it is gone
  // already); a null handler forgets the last one.
  void SetExitHandler(ExitHandler handler) { onExit_ = std::move(handler); }
  // Gone: the child has been reaped.
  bool Gone() const { return gone_; }
  // Status: its raw wait status once reaped (none if another waiter took it).
  std::optional<int> Status() const { return status_; }
  // Stop: SIGTERM to the child's process group now, SIGKILL if the child is still there after
  // its grace. Returns at once; later calls do nothing.
  void Stop();

 private:
  ChildWatch(asio::io_context& context, pid_t child, std::chrono::milliseconds grace, int pidfd);
  void AwaitExit();
  // Reap: takes the child's status if it has exited; true once it is gone.
  bool Reap();

  pid_t child_;
  std::chrono::milliseconds grace_;
  asio::posix::stream_descriptor pidfd_;  // readable once the child has exited
  asio::steady_timer killTimer_;          // the end of the grace time after SIGTERM
  std::chrono::steady_clock::time_point killAt_;
  bool stopping_ = false;
  bool gone_ = false;
  std::optional<int> status_;
  ExitHandler onExit_;
};

}  // namespace t7::runtime
