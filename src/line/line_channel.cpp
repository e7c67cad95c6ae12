// line_channel.cpp: the line on an event loop, and the pair of channels it joins.
#include "line/line_channel.h"

#include <algorithm>

namespace t7::line {
namespace {

std::uint64_t CeilMs(Nanos at) {
  return static_cast<std::uint64_t>((at + NANOS_PER_MS - 1) / NANOS_PER_MS);
}

Nanos LineNow(const runtime::EventLoop& loop) {
  return static_cast<Nanos>(loop.Now()) * NANOS_PER_MS;
}

}  // namespace

LinePump::LinePump(runtime::EventLoop& loop, LineDirection& direction, Sink sink,
                   std::uint64_t chunkMs)
    : loop_(loop), direction_(direction), sink_(std::move(sink)), chunkMs_(chunkMs) {}

LinePump::~LinePump() {
  loop_.CancelTimer(timer_);
}

void LinePump::Send(const std::uint8_t* bytes, std::size_t count) {
  direction_.Send({bytes, count}, LineNow(loop_));
  Schedule();
}

std::size_t LinePump::Queued() const {
  return direction_.Queued(LineNow(loop_));
}

std::uint64_t LinePump::QueuedAtMostFrom(std::size_t bytes) const {
  return CeilMs(direction_.QueuedAtMostFrom(bytes));
}

void LinePump::WhenIdle(std::function<void()> task) {
  whenIdle_ = std::move(task);
  Schedule();
}

void LinePump::Schedule() {
  if (timer_ != runtime::NO_TIMER) return;
  const auto next = direction_.NextArrival();
  if (!next) {
    if (whenIdle_) {
      auto task = std::move(whenIdle_);
      whenIdle_ = nullptr;
      loop_.Post(std::move(task));
    }
    return;
  }
  const std::uint64_t now = loop_.Now();
  const Nanos chunk = static_cast<Nanos>(chunkMs_) * NANOS_PER_MS;
  const std::uint64_t due = CeilMs(direction_.RunEnd(*next + chunk));
  timer_ = loop_.StartTimer(due > now ? due - now : 0, false, [this] {
    timer_ = runtime::NO_TIMER;
    Arrive();
  });
}

void LinePump::Arrive() {
  arrived_.clear();
  const std::size_t before = Pending();
  direction_.Receive(LineNow(loop_), arrived_);
  const bool moved = Pending() < before;
  // The sink may send on this line or the other (an answer); Send schedules what that needs.
  if (!arrived_.empty()) sink_(arrived_.data(), arrived_.size());
  if (moved && onMoved_) onMoved_();
  Schedule();
}

// End: one end of the simulated line as a channel.
class SimulatedLine::End final : public runtime::Channel {
 public:
  End(runtime::EventLoop& loop, std::uint32_t bitsPerSecond, std::string name)
      : Channel(loop), loop_(loop), bitsPerSecond_(bitsPerSecond), name_(std::move(name)) {}
  ~End() override { loop_.CancelTimer(writtenTimer_); }

  void Connect(LinePump* out, End* peer) {
    out_ = out;
    peer_ = peer;
  }
  void Arrive(const std::uint8_t* bytes, std::size_t count) {
    if (!closed_) Deliver(bytes, count);
  }
  void PeerClosed() { ReportEnd(runtime::TEXT_REMOTE_CLOSED); }

  void Start() override {}
  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    if (!IsOpen() || out_ == nullptr) return false;
    out_->Send(bytes, count);
    return true;
  }
  // What the modem has not sent yet; bytes on their way still arrive after a Close.
  std::size_t BytesWaiting() const override { return out_ != nullptr ? out_->Queued() : 0; }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    loop_.CancelTimer(writtenTimer_);
    writtenTimer_ = runtime::NO_TIMER;
    if (out_ != nullptr && peer_ != nullptr && peer_ != this) {
      End* peer = peer_;
      // The far end hears of it after the bytes already on the line.
      out_->WhenIdle([peer] { peer->PeerClosed(); });
    }
  }
  bool IsOpen() const override { return !closed_ && !Ended(); }
  runtime::ChannelKind Kind() const override { return runtime::ChannelKind::kSerial; }
  std::uint32_t LineSpeed() const override { return bitsPerSecond_; }
  std::string Name() const override { return name_; }

 protected:
  // The modem's buffer empties by time: a timer for when it holds no more than the mark. Bytes
  // written meanwhile move that time later, so the timer is armed again until it is met.
  void OnWatchWritten(std::size_t mark) override {
    if (out_ == nullptr || closed_) return;
    loop_.CancelTimer(writtenTimer_);
    const std::uint64_t now = loop_.Now();
    const std::uint64_t due = out_->QueuedAtMostFrom(mark);
    writtenTimer_ = loop_.StartTimer(due > now ? due - now : 0, false, [this] {
      writtenTimer_ = runtime::NO_TIMER;
      Written();
      if (WatchingWritten() && IsOpen()) OnWatchWritten(WrittenMark());
    });
  }

 private:
  runtime::EventLoop& loop_;
  runtime::TimerId writtenTimer_ = runtime::NO_TIMER;
  std::uint32_t bitsPerSecond_;
  std::string name_;
  LinePump* out_ = nullptr;
  End* peer_ = nullptr;
  bool closed_ = false;
};

SimulatedLine::SimulatedLine(runtime::EventLoop& loop, const LineConfig& config,
                             std::uint64_t chunkMs, Mode mode)
    : line_(config) {
  const std::string name = "line:" + std::to_string(config.bitsPerSecond);
  client_ = std::make_unique<End>(loop, config.bitsPerSecond, name);
  service_ = std::make_unique<End>(loop, config.bitsPerSecond, name);
  End* client = client_.get();
  End* service = service_.get();
  End* clientPeer = mode == Mode::kReflect ? client : service;
  clientToService_ = std::make_unique<LinePump>(
      loop, line_.aToB,
      [clientPeer](const std::uint8_t* bytes, std::size_t count) {
        clientPeer->Arrive(bytes, count);
      },
      chunkMs);
  serviceToClient_ = std::make_unique<LinePump>(
      loop, line_.bToA,
      [client](const std::uint8_t* bytes, std::size_t count) { client->Arrive(bytes, count); },
      chunkMs);
  client_->Connect(clientToService_.get(), clientPeer);
  service_->Connect(serviceToClient_.get(), client);
}

SimulatedLine::~SimulatedLine() {
  // The pumps go first: no delivery may reach an end that is gone.
  clientToService_.reset();
  serviceToClient_.reset();
}

runtime::Channel& SimulatedLine::clientEnd() {
  return *client_;
}
runtime::Channel& SimulatedLine::serviceEnd() {
  return *service_;
}

}  // namespace t7::line
