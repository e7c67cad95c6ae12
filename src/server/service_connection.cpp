// service_connection.cpp: a service engine on a channel.
#include "server/service_connection.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace t7::service {
namespace {

constexpr std::uint64_t CLOSE_WAIT_LIMIT_MS = 2000;
constexpr std::size_t RESUME_DIVISOR = 2;  // reading goes on below half the write backlog limit
constexpr char FAULT_REASON[] = "a fault ended the link: ";

}  // namespace

ServiceConnection::ServiceConnection(runtime::EventLoop& loop, runtime::Channel& channel,
                                     const ServiceConfig& config, std::unique_ptr<ServiceApp> app,
                                     const ConnectionOptions& options)
    : loop_(loop),
      channel_(channel),
      app_(std::move(app)),
      engine_(config, Now(), app_.get()),
      options_(options) {}

ServiceConnection::~ServiceConnection() {
  *alive_ = false;
  loop_.CancelTimer(timer_);
  loop_.CancelTimer(hangupTimer_);
  loop_.CancelTimer(closeTimer_);
  channel_.StopWatchingWritten();
  channel_.SetDataHandler({});
  channel_.SetEndHandler({});
  channel_.SetWrittenHandler({});
}

void ServiceConnection::Start() {
  channel_.SetDataHandler([this](const std::uint8_t* bytes, std::size_t count) {
    Guarded([&] { OnData(bytes, count); });
  });
  channel_.SetEndHandler(
      [this](const std::string& text) { Guarded([&] { Finish("the client went: " + text); }); });
  channel_.SetWrittenHandler([this] { Guarded([this] { OnWritten(); }); });
  if (!options_.banner.empty()) {
    const std::string text = options_.banner + BANNER_END;
    channel_.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  channel_.Start();
  if (options_.hangupAfterMs != 0) {
    hangupTimer_ = loop_.StartTimer(options_.hangupAfterMs, false, [this] {
      hangupTimer_ = runtime::NO_TIMER;
      Guarded([this] { Hangup(); });
    });
  }
  Guarded([this] {
    UpdateSendRoom();
    AfterEvent();
  });
}

void ServiceConnection::End(const std::string& reason) {
  engine_.Close(CloseReason::kRequested);
  Finish(reason);
}

void ServiceConnection::HoldInput(bool hold) {
  inputHeld_ = hold;
  if (hold) {
    channel_.PauseReading();
  } else if (!backlogPaused_) {
    channel_.ResumeReading();
  }
}

void ServiceConnection::WithEngine(const std::function<void(ServiceEngine&)>& fn) {
  if (done_) return;
  Guarded([&] {
    UpdateSendRoom();
    engine_.AdvanceTo(Now());
    fn(engine_);
    AfterEvent();
  });
}

void ServiceConnection::Fault(const std::string& what) {
  engine_.Close(CloseReason::kRequested);
  Finish(FAULT_REASON + what);
}

void ServiceConnection::OnData(const std::uint8_t* bytes, std::size_t count) {
  if (done_) return;
  UpdateSendRoom();
  engine_.OnBytes(bytes, count, Now());
  AfterEvent();
}

void ServiceConnection::OnTimer() {
  timer_ = runtime::NO_TIMER;
  if (done_) return;
  engine_.ReleaseWhenQuiet();  // a link probed when idle has its timer at least that often
  const auto deadline = engine_.NextDeadline();
  if (deadline && *deadline > Now()) {  // the deadline moved since the timer was set
    ArmTimer();
    return;
  }
  UpdateSendRoom();
  engine_.OnTime(Now());
  AfterEvent();
}

void ServiceConnection::UpdateSendRoom() {
  if (options_.paceBytes == 0) return;
  const std::size_t waiting = channel_.BytesWaiting();
  engine_.SetSendRoom(waiting < options_.paceBytes ? options_.paceBytes - waiting : 0);
}

// AfterEvent: what the engine wrote goes out; then its next deadline is armed.
void ServiceConnection::AfterEvent() {
  if (done_) return;
  if (engine_.HasOutput()) {
    const auto out = engine_.Output();
    const bool taken = channel_.Write(out.data(), out.size());
    engine_.ClearOutput();
    if (!taken) {
      Finish("the channel took no more bytes");
      return;
    }
  }
  if (engine_.state() == ServiceState::kClosed) {
    Finish(CloseReasonText(engine_.closeReason()));
    return;
  }
  if (OverLimits()) return;
  WatchWritten();
  ArmTimer();
}

// WatchWritten: the channel wakes this link when it has taken enough of what waits: for DATA
// that waits for room, for reading stopped by the backlog, for the last bytes before a close.
void ServiceConnection::WatchWritten() {
  std::optional<std::size_t> mark;
  const auto watch = [&mark](std::size_t at) { mark = std::max(mark.value_or(0), at); };
  if (closing_) watch(0);
  if (backlogPaused_) watch(options_.maxWriteBacklog / RESUME_DIVISOR);
  if (!done_ && options_.paceBytes != 0 && engine_.WantsToSend()) watch(options_.paceBytes - 1);
  if (mark) {
    channel_.WatchWritten(*mark);
  } else {
    channel_.StopWatchingWritten();
  }
}

void ServiceConnection::OnWritten() {
  if (closing_) {
    CloseWhenWritten();
    return;
  }
  if (done_) return;
  if (backlogPaused_ && channel_.BytesWaiting() <= options_.maxWriteBacklog / RESUME_DIVISOR) {
    backlogPaused_ = false;
    if (!inputHeld_) channel_.ResumeReading();
  }
  UpdateSendRoom();
  if (options_.paceBytes != 0 && engine_.WantsToSend()) engine_.OnWritable(Now());
  AfterEvent();
}

// ArmTimer: one timer for the engine's deadlines. A deadline that moves later (every frame heard
// moves the idle probe) leaves the timer as it is: when it fires early, OnTimer arms it again
// for the deadline then. Only a deadline sooner than the timer's moves it.
void ServiceConnection::ArmTimer() {
  const auto deadline = engine_.NextDeadline();
  if (!deadline) {
    engine_.ReleaseWhenQuiet();  // nothing due: the link idles, with no timer to wake it
    return;
  }
  if (timer_ != runtime::NO_TIMER && timerDue_ <= *deadline) return;
  loop_.CancelTimer(timer_);
  const Millis now = Now();
  timerDue_ = *deadline;
  timer_ = loop_.StartTimer(static_cast<std::uint64_t>(*deadline > now ? *deadline - now : 0),
                            false, [this] { Guarded([this] { OnTimer(); }); });
}

// OverLimits: ends the connection when it holds too many bytes for the client; stops reading
// while the client leaves too many bytes unread. True when the connection has ended.
bool ServiceConnection::OverLimits() {
  const std::size_t held = engine_.bytesHeld() + channel_.BytesWaiting();
  if (options_.maxLinkBytes != 0 && held > options_.maxLinkBytes) {
    End(channel_.Name() + " sends faster than it takes: the link holds " + std::to_string(held) +
        " bytes for it, more than its byte limit of " + std::to_string(options_.maxLinkBytes));
    return true;
  }
  if (options_.maxWriteBacklog != 0 && !channel_.ReadingPaused() &&
      channel_.BytesWaiting() > options_.maxWriteBacklog) {
    channel_.PauseReading();
    backlogPaused_ = true;
  }
  return false;
}

void ServiceConnection::Hangup() {
  if (done_) return;
  channel_.Write(reinterpret_cast<const std::uint8_t*>(HANGUP_TEXT), std::strlen(HANGUP_TEXT));
  engine_.Close(CloseReason::kRequested);
  Finish("hung up");
}

// CloseWhenWritten: a channel's Close drops what it still holds, and the last frames or the
// hang-up text must reach the client: wait until they have left, or a bounded time.
void ServiceConnection::CloseWhenWritten() {
  if (!channel_.IsOpen() || channel_.BytesWaiting() == 0) {
    closing_ = false;
    loop_.CancelTimer(closeTimer_);
    closeTimer_ = runtime::NO_TIMER;
    channel_.StopWatchingWritten();
    channel_.Close();
    return;
  }
  closing_ = true;
  if (closeTimer_ == runtime::NO_TIMER) {
    closeTimer_ = loop_.StartTimer(CLOSE_WAIT_LIMIT_MS, false, [this] {
      closeTimer_ = runtime::NO_TIMER;
      closing_ = false;
      channel_.StopWatchingWritten();
      channel_.Close();
    });
  }
  WatchWritten();
}

void ServiceConnection::Finish(const std::string& reason) {
  if (done_) return;
  done_ = true;
  doneReason_ = reason;
  loop_.CancelTimer(timer_);
  loop_.CancelTimer(hangupTimer_);
  timer_ = hangupTimer_ = runtime::NO_TIMER;
  backlogPaused_ = false;
  CloseWhenWritten();
  // Later, on the loop: the owner may destroy this connection in its handler.
  loop_.Post([this, alive = std::weak_ptr<bool>(alive_), reason] {
    if (alive.expired() || !onDone_) return;
    const DoneHandler handler = onDone_;  // the handler may destroy this connection
    handler(reason);
  });
}

}  // namespace t7::service
