// event_doubles.h: what shows a writer is woken by events, not by polls: a simulated loop that
// counts its timers, and a channel whose reader is the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "runtime/event_loop.h"

namespace t7::service::testing {

// CLIENT_NAME: the name of the client at the far end of a ClientChannel.
inline constexpr char CLIENT_NAME[] = "tcp:127.0.0.1:40000";

// CountingLoop: the simulated loop, counting the timers started and cancelled on it and how
// often a timer's task has run (a periodic poll is started once but runs again and again).
class CountingLoop final : public runtime::EventLoop {
 public:
  void Post(runtime::Task task) override { inner.Post(std::move(task)); }
  runtime::TimerId StartTimer(std::uint64_t delayMs, bool periodic, runtime::Task task) override {
    ++started;
    return inner.StartTimer(delayMs, periodic, [this, task = std::move(task)] {
      ++fired;
      task();
    });
  }
  void CancelTimer(runtime::TimerId id) override {
    if (id != runtime::NO_TIMER) ++cancelled;
    inner.CancelTimer(id);
  }
  std::uint64_t Now() const override { return inner.Now(); }
  void Run() override { inner.Run(); }
  bool RunUntil(const std::function<bool()>& done, std::uint64_t limitMs) override {
    return inner.RunUntil(done, limitMs);
  }
  void Stop() override { inner.Stop(); }

  runtime::SimulatedLoop inner;
  std::size_t started = 0;
  std::size_t cancelled = 0;
  std::size_t fired = 0;
};

// ClientChannel: the test is the peer. What is written to the channel stays unread
// (BytesWaiting) until the test takes it; what the test sends is delivered as read.
class ClientChannel final : public runtime::Channel {
 public:
  using Bytes = std::vector<std::uint8_t>;
  ClientChannel(runtime::EventLoop& loop, std::string name)
      : Channel(loop), name_(std::move(name)) {}
  void Send(const Bytes& bytes) { Deliver(bytes.data(), bytes.size()); }
  // Take: the peer reads what waits; the channel reports it written.
  Bytes Take() {
    Bytes taken = std::exchange(unread_, {});
    Written();
    return taken;
  }

  void Start() override {}
  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    if (!IsOpen()) return false;
    unread_.insert(unread_.end(), bytes, bytes + count);
    return true;
  }
  std::size_t BytesWaiting() const override { return unread_.size(); }
  void Close() override { closed_ = true; }
  bool IsOpen() const override { return !closed_ && !Ended(); }
  runtime::ChannelKind Kind() const override { return runtime::ChannelKind::kNetwork; }
  std::string Name() const override { return name_; }

 private:
  Bytes unread_;
  std::string name_;
  bool closed_ = false;
};

}  // namespace t7::service::testing
