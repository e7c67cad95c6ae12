// serve_thread.cpp: one thread of t7 serve: its listener, its links and their reports.
#include "server/serve_thread.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <cstdio>
#include <exception>
#include <functional>

#include "report/json_report.h"
#include "report/verb_voice.h"
#include "runtime/tcp_channel.h"
#include "text/log_escape.h"

namespace t7::service {
namespace {

constexpr std::uint64_t MS_PER_SECOND = 1000;
// A connection's bound against a client that leaves bytes unread (the bytes it may hold in all
// are --link-bytes).
constexpr std::size_t MAX_WRITE_BACKLOG = runtime::WRITE_QUEUE_LIMIT;
// Over a network the system's socket buffer is the queue a resend waits behind, not the
// channel's: a whole window of full frames may go out in one write.
constexpr std::size_t NETWORK_PACE_BYTES = SERVICE_WINDOW * DEFAULT_PACE_BYTES;

// Reporting: the chosen service, telling standard error what the link does, and the thread when
// the link has become quiet.
class Reporting : public ServiceApp {
 public:
  Reporting(std::unique_ptr<ServiceApp> inner, std::string name, bool verbose,
            std::function<void()> quiet)
      : inner_(std::move(inner)),
        name_(std::move(name)),
        verbose_(verbose),
        quiet_(std::move(quiet)) {}
  void OnLinkUp(ServiceEngine& engine) override {
    SayServe(name_ + ": link up (INIT of " + std::to_string(engine.initRecord().size()) +
             " bytes)");
    inner_->OnLinkUp(engine);
  }
  void OnBlock(ServiceEngine& engine, std::span<const std::uint8_t> payload) override {
    inner_->OnBlock(engine, payload);
  }
  void OnAcked(ServiceEngine& engine, std::size_t count) override {
    inner_->OnAcked(engine, count);
  }
  void OnGameLeft(ServiceEngine& engine) override {
    if (verbose_) SayServe(name_ + ": line released for a game");
    inner_->OnGameLeft(engine);
  }
  void OnGameReturned(ServiceEngine& engine) override {
    if (verbose_) SayServe(name_ + ": link restored after the game");
    inner_->OnGameReturned(engine);
  }
  void OnClosed(ServiceEngine& engine, CloseReason reason) override {
    inner_->OnClosed(engine, reason);
  }
  void OnQuiet(ServiceEngine& engine) override {
    inner_->OnQuiet(engine);
    quiet_();
  }

 private:
  std::unique_ptr<ServiceApp> inner_;
  std::string name_;
  bool verbose_;
  std::function<void()> quiet_;
};

// ConnectionName: "connection 7", made again where it is said rather than kept with every link.
std::string ConnectionName(std::uint64_t id) {
  return "connection " + std::to_string(id);
}

}  // namespace

void SayServe(const std::string& text) {
  // Reasons and names come from backends and clients: escaped, a line stays one line.
  report::SayAs("serve", text::EscapeForLog(text));
}

bool ServeShared::TryOpen() {
  if (open.fetch_add(1) < maxLinks || maxLinks == 0) return true;
  open.fetch_sub(1);
  return false;
}

void ThreadFigures::Add(const ThreadFigures& other) {
  metrics.Add(other.metrics);
  live.Add(other.live);
  open += other.open;
}

ServeThread::ServeThread(std::string name, const ServeOptions& options, const ServiceSpec& choice,
                         runtime::CaptureFile* capture, const BackendTarget* backend,
                         ServeShared& shared)
    : name_(std::move(name)),
      options_(options),
      choice_(choice),
      capture_(capture),
      shared_(shared),
      backends_(backend ? std::make_unique<BackendLinks>(loop_, *backend) : nullptr),
      drain_(loop_,
             [this](const std::function<void(ServiceConnection&)>& fn) {
               for (auto& [id, connection] : connections_) fn(*connection.service);
             }),
      listener_(loop_),
      memoryGuard_(std::make_unique<MemoryGuard>(
          loop_, shared_.memory,
          [this](const MemoryGuard::Visit& visit) {
            for (auto& [id, connection] : connections_) {
              visit(*connection.service, connection.channel->BytesWaiting());
            }
          },
          [this] { return shared_.open.load(); })) {}

ServeThread::~ServeThread() = default;

bool ServeThread::Serve(const runtime::Address& address, std::string* error) {
  auto channel = runtime::OpenChannel(loop_, address, error);
  if (!channel) return false;
  single_ = true;
  shared_.open.fetch_add(1);
  Open(std::move(channel));
  return true;
}

bool ServeThread::Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error) {
  if (!listener_.Listen(endpoint, error)) return false;
  listener_.SetAdmission(shared_.maxLinks, [this] { return shared_.TryOpen(); });
  listener_.SetKeepalive(options_.keepalive);
  return true;
}

void ServeThread::StartAccepting() {
  if (options_.proxyProtocol) {
    listener_.StartHandingOut(
        [this](asio::ip::tcp::socket socket) {
          if (options_.once) listener_.Close();
          Adopt(std::move(socket));
        },
        SayServe);
    return;
  }
  listener_.Start([this](std::unique_ptr<runtime::Channel> channel) { Open(std::move(channel)); },
                  SayServe, options_.once);
}

void ServeThread::StartHandingOut(runtime::TcpListener::SocketHandler handOut) {
  listener_.StartHandingOut(std::move(handOut), SayServe);
}

void ServeThread::Adopt(int descriptor, const asio::ip::tcp::endpoint::protocol_type& protocol) {
  asio::error_code ec;
  asio::ip::tcp::socket socket(loop_.Context());
  socket.assign(protocol, descriptor, ec);
  if (ec) {
    ::close(descriptor);
    shared_.Closed();
    SayServe("a connection handed to " + name_ + " was lost: " + ec.message());
    return;
  }
  Adopt(std::move(socket));
}

void ServeThread::Adopt(asio::ip::tcp::socket socket) {
  if (options_.proxyProtocol) {
    Handshake(std::move(socket));
    return;
  }
  Open(runtime::AdoptTcpSocket(loop_, std::move(socket)));
}

void ServeThread::Handshake(asio::ip::tcp::socket socket) {
  const std::uint64_t key = nextHandshake_++;
  auto& handshake = handshakes_[key];
  handshake = std::make_unique<ProxyHandshake>(loop_, std::move(socket));
  handshake->Start(
      [this, key](asio::ip::tcp::socket ready, const ProxyHandshake::Outcome& outcome) {
        handshakes_.erase(key);  // done: no longer pending (a drain must not count it again)
        if (!outcome.ok) {
          ++handshakesRefused_;
          shared_.Closed();
          SayServe("connection from " + outcome.peer + " closed: " + outcome.error);
          return;
        }
        Open(runtime::AdoptTcpSocket(loop_, std::move(ready), outcome.name),
             outcome.proxied ? outcome.peer : std::string());
      });
}

void ServeThread::ProbeLag() {
  lagProbe_ = std::make_unique<LagProbe>(loop_, metrics_);
}

void ServeThread::OnSignal(int signal) {
  if (!drain_.started()) {
    stopping_ = true;
    listener_.Close();
    // A connection still without its header has no link to drain.
    for (auto& [key, handshake] : handshakes_) {
      handshake->Cancel();
      shared_.Closed();
    }
    handshakes_.clear();
    drain_.Start(options_.drain * MS_PER_SECOND);
  } else if (signal == SIGINT) {
    drain_.EndNow();
  }
}

ThreadFigures ServeThread::Figures() {
  metrics_.SetRefused(listener_.refused() + handshakesRefused_);
  ThreadFigures figures;
  figures.metrics = metrics_;
  for (const auto& [id, connection] : connections_) {
    const ServiceEngine& engine = connection.service->engine();
    figures.live.Add(LinkTotals::Of(engine.counters()));
    // A link is open once its INIT came; a socket that never sent one is no link yet.
    if (engine.state() != ServiceState::kAwaitingInit) ++figures.open;
  }
  return figures;
}

bool ServeThread::Finished() const {
  return stopping_ && connections_.empty() && handshakes_.empty() &&
         (!backends_ || backends_->Idle());
}

void ServeThread::Run() {
  // The loop may be without work for a moment before its first connection or signal.
  const auto keep = asio::make_work_guard(loop_.Context());
  loop_.RunUntil([this] { return Finished(); });
}

// One JSON object per connection as it ends (JSON Lines on standard output).
void ServeThread::ReportJson(std::uint64_t id, const Connection& connection,
                             const std::string& reason) {
  const auto& c = connection.service->engine().counters();
  report::NakCounts sent{};
  report::NakCounts received{};
  std::copy(c.naksSent.begin(), c.naksSent.end(), sent.begin());
  std::copy(c.naksReceived.begin(), c.naksReceived.end(), received.begin());
  report::PrintJsonLine(
      stdout,
      report::Json{
          {"t7", "serve"},
          {"connection", id},
          {"peer", connection.channel->Name()},
          {"service", options_.service.front()},
          {"reason", reason},
          {"seconds", static_cast<double>(loop_.Now() - connection.openedAt) / MS_PER_SECOND},
          {"blocks",
           {{"in", c.blocksDelivered}, {"out", c.blocksSent}, {"acknowledged", c.blocksAcked}}},
          {"bytes", {{"in", c.bytesIn}, {"out", c.bytesOut}}},
          {"retransmissions", c.framesRetransmitted},
          {"naks_sent", report::NakJson(sent)},
          {"naks_received", report::NakJson(received)}});
}

void ServeThread::Open(std::unique_ptr<runtime::Channel> channel, const std::string& via) {
  const std::uint64_t id = shared_.nextId.fetch_add(1);
  metrics_.NoteAccepted();
  Connection connection;
  connection.openedAt = loop_.Now();
  const std::string name = ConnectionName(id);
  connection.channel = runtime::TapIf(capture_, loop_, std::move(channel), "service " + name,
                                      runtime::Side::kService);
  SayServe(name + " from " + connection.channel->Name() +
           (via.empty() ? std::string() : " through " + via) +
           (name_.empty() ? std::string() : " on " + name_));
  ServiceConfig config;
  config.silentLimitMs = static_cast<Millis>(options_.silentLimit * MS_PER_SECOND);
  config.idleProbeMs = static_cast<Millis>(options_.idleProbe * MS_PER_SECOND);
  ConnectionOptions connectionOptions;
  connectionOptions.banner = options_.banner;
  connectionOptions.hangupAfterMs = options_.hangupAfter * MS_PER_SECOND;
  connectionOptions.maxLinkBytes = options_.linkBytes;
  connectionOptions.maxWriteBacklog = MAX_WRITE_BACKLOG;
  if (connection.channel->Kind() == runtime::ChannelKind::kNetwork) {
    connectionOptions.paceBytes = NETWORK_PACE_BYTES;
  }
  // A busy link becomes quiet many times a second; only a drain listens.
  auto quiet = [this, id] {
    if (drain_.started()) drain_.LinkQuiet([this, id] { return Find(id); });
  };
  connection.service = std::make_unique<ServiceConnection>(
      loop_, *connection.channel, config,
      std::make_unique<Reporting>(MakeApp(id, connection.channel->Name()), name, options_.verbose,
                                  std::move(quiet)),
      connectionOptions);
  connection.service->OnDone([this, id](const std::string& reason) { Ended(id, reason); });
  auto& started = connections_.emplace(id, std::move(connection)).first->second;
  memoryGuard_->LinkOpened();
  started.service->Start();
}

void ServeThread::Ended(std::uint64_t id, const std::string& reason) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  const std::string name = ConnectionName(id);
  // Whatever the report meets, the link is gone afterwards and the server goes on.
  try {
    Report(id, name, found->second, reason);
  } catch (const std::exception& e) {
    SayServe(name + ": its end was not fully reported: " + e.what());
  }
  connections_.erase(found);
  shared_.Closed();
  if (options_.once || single_) stopping_ = true;
}

// Report: the ended link's line, its backend told, its figures counted, its JSON object.
void ServeThread::Report(std::uint64_t id, const std::string& name, const Connection& connection,
                         const std::string& reason) {
  const auto& counters = connection.service->engine().counters();
  SayServe(name + " ended: " + reason + " (" + std::to_string(counters.blocksDelivered) +
           " blocks in, " + std::to_string(counters.blocksSent) + " out of which " +
           std::to_string(counters.blocksAcked) + " acknowledged, " +
           std::to_string(counters.framesRetransmitted) + " frames sent again)");
  const bool byBackend = backends_ && backends_->Ended(id, reason);
  metrics_.NoteEnded(ClassifyEnd(connection.service->engine().closeReason(), byBackend, stopping_),
                     counters);
  if (options_.json) ReportJson(id, connection, reason);
}

// MakeApp: the application of connection id from client: its backend, or the built-in service.
std::unique_ptr<ServiceApp> ServeThread::MakeApp(std::uint64_t id, const std::string& client) {
  if (!backends_) return MakeService(choice_);
  return backends_->Open(id, HooksFor([this, id] { return Find(id); }),
                         options_.clientRecord ? client : std::string());
}

ServiceConnection* ServeThread::Find(std::uint64_t id) {
  const auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second.service.get();
}

}  // namespace t7::service
