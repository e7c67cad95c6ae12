// backend_link.cpp: a link's backend: opened at link-up, fed records, read as the link carries.
#include "server/backend_link.h"

#include <asio/io_context.hpp>
#include <charconv>
#include <cstring>

#include "runtime/tcp_channel.h"
#include "server/service_connection.h"

namespace t7::service {
namespace {

constexpr char PREFIX_TCP[] = "tcp:";
constexpr char PREFIX_EXEC[] = "exec:";
constexpr std::uint32_t PORT_MAX = 65535;
constexpr std::size_t RESUME_DIVISOR = 2;  // a held link goes on below half the limit

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool ParseTcp(const std::string& text, BackendTarget* target, std::string* error) {
  const std::string rest = text.substr(std::strlen(PREFIX_TCP));
  const auto colon = rest.rfind(':');
  std::uint32_t port = 0;
  const char* portEnd = rest.data() + rest.size();
  const bool hasPort = colon != std::string::npos && colon != 0;
  const auto parsed = hasPort ? std::from_chars(rest.data() + colon + 1, portEnd, port)
                              : std::from_chars_result{nullptr, std::errc::invalid_argument};
  if (!hasPort || parsed.ec != std::errc() || parsed.ptr != portEnd || port == 0 ||
      port > PORT_MAX) {
    *error = "backend '" + text + "' is not tcp:HOST:PORT (PORT 1 to 65535)";
    return false;
  }
  std::string host = rest.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  target->kind = BackendTarget::Kind::kTcp;
  target->host = host;
  target->port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

bool ParseBackendTarget(const std::string& text, BackendTarget* target, std::string* error) {
  target->text = text;
  if (StartsWith(text, PREFIX_TCP)) return ParseTcp(text, target, error);
  if (StartsWith(text, PREFIX_EXEC) && text.size() > std::strlen(PREFIX_EXEC)) {
    target->kind = BackendTarget::Kind::kExec;
    target->command = text.substr(std::strlen(PREFIX_EXEC));
    return true;
  }
  *error = "backend '" + text + "' is neither tcp:HOST:PORT nor exec:COMMAND";
  return false;
}

bool ResolveBackendTarget(BackendTarget* target, std::string* error) {
  if (target->kind != BackendTarget::Kind::kTcp) return true;
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  asio::error_code ec;
  const auto found = resolver.resolve(target->host, std::to_string(target->port), ec);
  if (ec || found.empty()) {
    *error = "cannot resolve the backend host " + target->host + ": " + ec.message();
    return false;
  }
  target->endpoint = found.begin()->endpoint();
  return true;
}

LinkHooks HooksFor(std::function<ServiceConnection*()> find) {
  LinkHooks hooks;
  hooks.holdInput = [find](bool hold) {
    if (ServiceConnection* connection = find()) connection->HoldInput(hold);
  };
  hooks.withEngine = [find](const std::function<void(ServiceEngine&)>& fn) {
    if (ServiceConnection* connection = find()) connection->WithEngine(fn);
  };
  hooks.end = [find](const std::string& reason) {
    if (ServiceConnection* connection = find()) connection->End(reason);
  };
  return hooks;
}

namespace {

// BackendApp: the link's application, passing every event to its backend.
class BackendApp : public ServiceApp {
 public:
  explicit BackendApp(std::shared_ptr<BackendLink> link) : link_(std::move(link)) {}
  void OnLinkUp(ServiceEngine& engine) override { link_->OnLinkUp(engine); }
  void OnBlock(ServiceEngine&, std::span<const std::uint8_t> payload) override {
    link_->OnBlock(payload);
  }
  void OnAcked(ServiceEngine& engine, std::size_t) override { link_->OnAcked(engine); }
  void OnGameLeft(ServiceEngine&) override { link_->OnGameLeft(); }
  void OnGameReturned(ServiceEngine& engine) override { link_->OnGameReturned(engine); }
  void OnQuiet(ServiceEngine& engine) override { link_->OnQuiet(engine); }

 private:
  std::shared_ptr<BackendLink> link_;
};

}  // namespace

BackendLink::BackendLink(runtime::AsioLoop& loop, const BackendTarget& target, LinkHooks hooks,
                         std::string client)
    : loop_(loop), target_(target), hooks_(std::move(hooks)), client_(std::move(client)) {}

BackendLink::~BackendLink() {
  loop_.CancelTimer(startTimer_);
  loop_.CancelTimer(lingerTimer_);
}

std::unique_ptr<ServiceApp> BackendLink::MakeApp(std::shared_ptr<BackendLink> link) {
  return std::make_unique<BackendApp>(std::move(link));
}

std::size_t BackendLink::BytesWaiting() const {
  return pending_.size() + (channel_ ? channel_->BytesWaiting() : 0);
}

void BackendLink::OnLinkUp(ServiceEngine& engine) {
  if (linkEnded_) return;
  if (!opened_) {
    HoldUntilStarted();
    Open();
  }
  if (!client_.empty()) Send(RecordKind::kClient, TextBytes(client_));
  Send(RecordKind::kUp, engine.initRecord());
}

void BackendLink::HoldUntilStarted() {
  starting_ = true;
  hooks_.holdInput(true);
  if (target_.kind != BackendTarget::Kind::kExec) return;  // a connection is there once made
  startTimer_ = loop_.StartTimer(BACKEND_START_MS, false, [this] {
    startTimer_ = runtime::NO_TIMER;
    Started();
  });
}

void BackendLink::Started() {
  if (!starting_) return;
  starting_ = false;
  loop_.CancelTimer(startTimer_);
  startTimer_ = runtime::NO_TIMER;
  if (!linkEnded_ && !endRequested_) hooks_.holdInput(false);
}

void BackendLink::OnBlock(std::span<const std::uint8_t> payload) {
  if (linkEnded_) return;
  Send(RecordKind::kBlock, BlockRecordBody(payload));
  HoldWhileFull();
}

void BackendLink::OnGameReturned(ServiceEngine& engine) {
  Send(RecordKind::kRestored, {});
  Pull(engine);
}

void BackendLink::Open() {
  opened_ = true;
  if (target_.kind == BackendTarget::Kind::kExec) {
    std::string error;
    channel_ = runtime::OpenChannel(loop_, std::string(PREFIX_EXEC) + target_.command, &error);
    if (!channel_) {
      EndLink("cannot start the backend: " + error);
      return;
    }
    StartChannel();
    return;
  }
  connecting_ = std::make_unique<asio::ip::tcp::socket>(loop_.Context());
  connecting_->async_connect(
      target_.endpoint, [this, alive = weak_from_this()](const asio::error_code& ec) {
        if (alive.expired() || closed_ || ec == asio::error::operation_aborted) return;
        if (ec) {
          connecting_.reset();
          if (linkEnded_) {
            CloseNow();
            return;
          }
          EndLink("cannot reach the backend " + target_.text + ": " + ec.message());
          return;
        }
        channel_ = runtime::AdoptTcpSocket(loop_, std::move(*connecting_));
        connecting_.reset();
        StartChannel();
        Started();
      });
}

void BackendLink::StartChannel() {
  channel_->SetDataHandler(
      [this](const std::uint8_t* bytes, std::size_t count) { OnBackendData(bytes, count); });
  channel_->SetEndHandler([this](const std::string& text) { OnBackendEnd(text); });
  channel_->SetWrittenHandler([this] { ReleaseWhenTaken(); });
  channel_->Start();
  if (!pending_.empty()) {
    channel_->Write(pending_.data(), pending_.size());
    pending_.clear();
  }
  if (holding_) WatchTaken();
  if (linkEnded_) CloseWhenDone();
}

void BackendLink::Send(RecordKind kind, std::span<const std::uint8_t> body) {
  if (closed_) return;
  std::vector<std::uint8_t> bytes;
  AppendRecord(bytes, kind, body);
  if (channel_) {
    channel_->Write(bytes.data(), bytes.size());
  } else {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }
}

// HoldWhileFull: a backend that does not take its blocks holds the link back, so that what
// waits for it stays bounded; the link goes on once it has taken half (its channel's written
// event says so).
void BackendLink::HoldWhileFull() {
  if (holding_ || BytesWaiting() <= BACKEND_WRITE_LIMIT) return;
  holding_ = true;
  hooks_.holdInput(true);
  WatchTaken();
}

// WatchTaken: records wait in pending_ only until the channel is there, and StartChannel hands
// them to it; so the channel alone is watched.
void BackendLink::WatchTaken() {
  if (channel_) channel_->WatchWritten(BACKEND_WRITE_LIMIT / RESUME_DIVISOR);
}

void BackendLink::ReleaseWhenTaken() {
  if (!holding_) return;
  if (!linkEnded_ && BytesWaiting() > BACKEND_WRITE_LIMIT / RESUME_DIVISOR) {
    WatchTaken();
    return;
  }
  if (channel_) channel_->StopWatchingWritten();
  holding_ = false;
  if (!linkEnded_) hooks_.holdInput(false);
}

void BackendLink::OnBackendData(const std::uint8_t* bytes, std::size_t count) {
  if (linkEnded_) return;  // lingering: what it still says has nowhere to go
  decoder_.Push(bytes, count);
  hooks_.withEngine([this](ServiceEngine& engine) { Pull(engine); });
}

void BackendLink::OnBackendEnd(const std::string& text) {
  if (linkEnded_) {
    CloseNow();
    return;
  }
  backendEnded_ = true;
  if (holding_) ReleaseWhenTaken();  // no written event comes from a channel that has ended
  if (starting_) {
    // It never ran: the client's blocks, unread, are not acknowledged.
    EndLink("the backend " + target_.text + " ended as it started: " + text);
    return;
  }
  if (endReason_.empty()) endReason_ = "the backend " + target_.text + " closed: " + text;
  // What it sent before it went still reaches the client: pulled as the link acknowledges it
  // (OnAcked), and the link ends once all of it is acknowledged (OnQuiet). No timer runs.
  hooks_.withEngine([this](ServiceEngine& engine) { Pull(engine); });
}

// Pull: records from the backend become blocks while the link has room for them; the backend
// is read only while little waits here.
void BackendLink::Pull(ServiceEngine& engine) {
  if (linkEnded_ || endRequested_) return;
  DecodeStatus status = DecodeStatus::kNeedMore;
  Record record;
  while (engine.waiting() + engine.inFlight() < SERVICE_WINDOW + BACKEND_AHEAD &&
         (status = decoder_.Next(record)) == DecodeStatus::kRecord) {
    if (record.kind == RecordKind::kBlock) {
      BlockPayload(record.body, payload_);
      engine.Submit(payload_);
    } else if (record.kind == RecordKind::kEnded && !backendEnded_) {
      backendEnded_ = true;
      endReason_ =
          "the backend ended the link: " + std::string(record.body.begin(), record.body.end());
    }
    // Up, Released, Restored and Client mean nothing from a backend (one that echoes sends them).
  }
  if (status == DecodeStatus::kRefused) {
    EndLink("the backend " + target_.text + " sent " + decoder_.error());
    return;
  }
  if (channel_ && !backendEnded_) {
    if (decoder_.Buffered() > BACKEND_READ_LIMIT) {
      channel_->PauseReading();
    } else {
      channel_->ResumeReading();
    }
  }
  if (backendEnded_ && status == DecodeStatus::kNeedMore && engine.Quiet()) EndLink(endReason_);
}

// EndLink: ends the link from the loop, never from inside one of the engine's calls.
void BackendLink::EndLink(const std::string& reason) {
  if (endRequested_ || linkEnded_) return;
  endRequested_ = true;
  loop_.Post([this, alive = weak_from_this(), reason] {
    if (alive.expired() || linkEnded_) return;
    hooks_.end(reason);
  });
}

void BackendLink::LinkEnded(const std::string& reason, std::function<void()> onClosed) {
  if (linkEnded_) return;
  linkEnded_ = true;
  onClosed_ = std::move(onClosed);
  Started();  // nothing to wait for any more
  if (holding_) ReleaseWhenTaken();
  // Nothing to tell: never opened, failed to open or connect, or already gone.
  const bool reachable = channel_ ? channel_->IsOpen() : connecting_ != nullptr;
  if (!opened_ || backendEnded_ || !reachable) {
    CloseNow();
    return;
  }
  Send(RecordKind::kEnded, TextBytes(reason));
  if (channel_) CloseWhenDone();
  // Still connecting: StartChannel writes the records and then closes when done.
}

// CloseWhenDone: the backend has BACKEND_LINGER_MS after the link's end to close its side (its
// end handler closes ours at once: OnBackendEnd); then ours is closed. One deadline, no polls.
void BackendLink::CloseWhenDone() {
  if (closed_ || !channel_->IsOpen()) {
    CloseNow();
    return;
  }
  if (lingerTimer_ != runtime::NO_TIMER) return;
  lingerTimer_ = loop_.StartTimer(BACKEND_LINGER_MS, false, [this] {
    lingerTimer_ = runtime::NO_TIMER;
    CloseNow();
  });
}

void BackendLink::CloseNow() {
  if (closed_) return;
  closed_ = true;
  loop_.CancelTimer(lingerTimer_);
  lingerTimer_ = runtime::NO_TIMER;
  if (connecting_) {
    asio::error_code ignored;
    connecting_->close(ignored);
  }
  if (channel_) channel_->Close();
  if (onClosed_) {
    // Later, on the loop: the owner forgets this link in it.
    loop_.Post([handler = std::move(onClosed_)] { handler(); });
  }
}

std::unique_ptr<ServiceApp> BackendLinks::Open(std::uint64_t id, LinkHooks hooks,
                                               std::string client) {
  auto link = std::make_shared<BackendLink>(loop_, target_, std::move(hooks), std::move(client));
  links_[id] = link;
  return BackendLink::MakeApp(std::move(link));
}

bool BackendLinks::Ended(std::uint64_t id, const std::string& reason) {
  const auto found = links_.find(id);
  if (found == links_.end()) return false;
  const bool byBackend = found->second->EndRequested();
  found->second->LinkEnded(reason, [this, id] { links_.erase(id); });
  return byBackend;
}

}  // namespace t7::service
