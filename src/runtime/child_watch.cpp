// child_watch.cpp: a child's exit from its pidfd on the loop; its stop by signals and a timer.
#include "runtime/child_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace t7::runtime {

using Clock = std::chrono::steady_clock;

std::shared_ptr<ChildWatch> ChildWatch::Watch(asio::io_context& context, pid_t child,
                                              std::chrono::milliseconds grace, std::string* error) {
  const int pidfd = ::pidfd_open(child, 0);
  if (pidfd < 0) {
    *error = std::string("cannot watch its process: ") + std::strerror(errno);
    return nullptr;
  }
  std::shared_ptr<ChildWatch> watch(new ChildWatch(context, child, grace, pidfd));
  watch->AwaitExit();
  return watch;
}

ChildWatch::ChildWatch(asio::io_context& context, pid_t child, std::chrono::milliseconds grace,
                       int pidfd)
    : child_(child), grace_(grace), pidfd_(context, pidfd), killTimer_(context) {}

// The loop is gone with the child still there: nothing else waits on this thread any more.
ChildWatch::~ChildWatch() {
  if (gone_) return;
  if (!stopping_) {
    ::kill(-child_, SIGTERM);
    killAt_ = Clock::now() + grace_;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(killAt_ - Clock::now()).count();
  pollfd exited{pidfd_.native_handle(), POLLIN, 0};
  if (left > 0) ::poll(&exited, 1, static_cast<int>(left));
  if (::waitpid(child_, nullptr, WNOHANG) == 0) {
    ::kill(-child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
}

// The wait holds the watch: it lives until the child is reaped, whoever else lets go of it.
void ChildWatch::AwaitExit() {
  pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](const asio::error_code& error) {
                      if (!self->Reap()) {
                        if (!error) self->AwaitExit();
                        return;  // a failed wait leaves the child to the destructor
                      }
                      self->killTimer_.cancel();
                      ExitHandler handler = std::move(self->onExit_);
                      self->onExit_ = nullptr;
                      if (handler) handler();
                    });
}

bool ChildWatch::Reap() {
  if (gone_) return true;
  int raw = 0;
  const pid_t got = ::waitpid(child_, &raw, WNOHANG);
  if (got == 0) return false;
  gone_ = true;
  if (got == child_) status_ = raw;
  asio::error_code ignored;
  pidfd_.close(ignored);
  return true;
}

void ChildWatch::Stop() {
  if (gone_ || stopping_) return;
  stopping_ = true;
  ::kill(-child_, SIGTERM);
  killAt_ = Clock::now() + grace_;
  killTimer_.expires_at(killAt_);
  // The group is signalled only while its leader is unreaped, so its id is still the child's.
  killTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error && !self->gone_) ::kill(-self->child_, SIGKILL);
  });
}

}  // namespace t7::runtime
