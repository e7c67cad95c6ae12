// backend_link.h: the backend of one link, for `t7 serve --backend`: a TCP connection or a
// process (like inetd, one per link) that gets every block of the link and every link event as a
// record (backend_record.h) and whose records go back to the client as blocks.
//
// Both ways are bounded. Blocks for a backend that does not read pile up only to
// BACKEND_WRITE_LIMIT bytes; then the link's input is held (its client is no longer read) until
// the backend has taken half of them. Records from the backend are read only while the link
// carries them: no more than BACKEND_AHEAD blocks queued beyond the window, no more than
// BACKEND_READ_LIMIT bytes read ahead of that.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/asio_loop.h"
#include "runtime/channel.h"
#include "server/backend_record.h"
#include "service/service_engine.h"

namespace t7::service {

class ServiceConnection;

inline constexpr std::size_t BACKEND_WRITE_LIMIT = 64 * 1024;
inline constexpr std::size_t BACKEND_READ_LIMIT = 16 * 1024;
inline constexpr std::size_t BACKEND_AHEAD = SERVICE_WINDOW;
// After the Ended record, a backend has this long to close its side before it is closed.
inline constexpr std::uint64_t BACKEND_LINGER_MS = 1000;
// The client's blocks are read once the backend is there: connected (tcp:), or started and
// still running this long after (exec:). A command that fails at once (not found, a bad
// argument) ends the link before any block of the client's is taken and acknowledged.
inline constexpr std::uint64_t BACKEND_START_MS = 300;

// BackendTarget: what `--backend` names: "tcp:HOST:PORT" or "exec:COMMAND".
struct BackendTarget {
  enum class Kind { kTcp, kExec };
  Kind kind = Kind::kExec;
  std::string text;                  // as given, for log lines
  std::string host;                  // Tcp
  std::uint16_t port = 0;            // Tcp
  asio::ip::tcp::endpoint endpoint;  // Tcp: resolved once, at start (ResolveBackendTarget)
  std::string command;               // Exec: run with /bin/sh -c for each link
};

// ParseBackendTarget: false with a one-line reason in *error for a malformed target.
bool ParseBackendTarget(const std::string& text, BackendTarget* target, std::string* error);
// ResolveBackendTarget: a Tcp target's endpoint; false with a one-line reason in *error when its
// host does not resolve.
bool ResolveBackendTarget(BackendTarget* target, std::string* error);

// LinkHooks: how a backend acts on its link. The server makes them for a connection.
struct LinkHooks {
  // Hold (true) or release (false) the link's input: the client is not read while held.
  std::function<void(bool hold)> holdInput;
  // Run fn on the link's engine as an event of its own (what it writes then goes out).
  std::function<void(const std::function<void(ServiceEngine&)>& fn)> withEngine;
  // End the link with a one-line reason.
  std::function<void(const std::string& reason)> end;
};

// HooksFor: the hooks on whatever connection find() gives at the time of the call (none: the
// link has gone, and the hook does nothing).
LinkHooks HooksFor(std::function<ServiceConnection*()> find);

class BackendLink : public std::enable_shared_from_this<BackendLink> {
 public:
  // client: the link's name ("tcp:" and the client's address) for a Client record before each
  // Up; empty: the backend did not ask for it, and gets none.
  BackendLink(runtime::AsioLoop& loop, const BackendTarget& target, LinkHooks hooks,
              std::string client = {});
  ~BackendLink();
  BackendLink(const BackendLink&) = delete;
  BackendLink& operator=(const BackendLink&) = delete;

  // MakeApp: the link's application: it opens the backend when the link comes up.
  static std::unique_ptr<ServiceApp> MakeApp(std::shared_ptr<BackendLink> link);
  // LinkEnded: the link has ended (its engine is gone): the backend gets the Ended record and is
  // closed once it has closed its side or BACKEND_LINGER_MS have passed; then onClosed.
  void LinkEnded(const std::string& reason, std::function<void()> onClosed);
  bool Closed() const { return closed_; }
  // EndRequested: the backend asked for the link's end (it closed, failed or sent Ended).
  bool EndRequested() const { return endRequested_; }

  // Bytes for the backend that it has not taken; bytes read from it not yet sent as blocks.
  std::size_t BytesWaiting() const;
  std::size_t BytesRead() const { return decoder_.Buffered(); }

  // What the link's application passes on.
  void OnLinkUp(ServiceEngine& engine);
  void OnBlock(std::span<const std::uint8_t> payload);
  void OnAcked(ServiceEngine& engine) { Pull(engine); }
  // OnQuiet: what the link held is acknowledged: a backend that has gone ends the link here once
  // it has sent all it left.
  void OnQuiet(ServiceEngine& engine) { Pull(engine); }
  void OnGameLeft() { Send(RecordKind::kReleased, {}); }
  void OnGameReturned(ServiceEngine& engine);

 private:
  void Open();
  // HoldUntilStarted, Started: the link's input is held from its opening until the backend is
  // there.
  void HoldUntilStarted();
  void Started();
  void StartChannel();
  void Send(RecordKind kind, std::span<const std::uint8_t> body);
  void HoldWhileFull();
  void WatchTaken();
  void ReleaseWhenTaken();
  void OnBackendData(const std::uint8_t* bytes, std::size_t count);
  void OnBackendEnd(const std::string& text);
  void Pull(ServiceEngine& engine);
  void EndLink(const std::string& reason);
  void CloseWhenDone();
  void CloseNow();

  runtime::AsioLoop& loop_;
  const BackendTarget target_;
  LinkHooks hooks_;
  std::string client_;
  std::unique_ptr<runtime::Channel> channel_;
  std::unique_ptr<asio::ip::tcp::socket> connecting_;
  std::vector<std::uint8_t> pending_;  // records written before the backend is there
  RecordDecoder decoder_;
  std::vector<std::uint8_t> payload_;  // scratch for one block
  bool opened_ = false;
  bool holding_ = false;       // the link's input is held for this backend
  bool starting_ = false;      // ... until it is there (BACKEND_START_MS)
  bool backendEnded_ = false;  // the backend closed or sent Ended: the link ends once drained
  std::string endReason_;
  bool linkEnded_ = false;
  bool endRequested_ = false;
  bool closed_ = false;
  std::function<void()> onClosed_;
  runtime::TimerId startTimer_ = runtime::NO_TIMER;
  runtime::TimerId lingerTimer_ = runtime::NO_TIMER;
};

// BackendLinks: the backends of a server's links, kept until each is closed.
class BackendLinks {
 public:
  BackendLinks(runtime::AsioLoop& loop, BackendTarget target)
      : loop_(loop), target_(std::move(target)) {}
  // Open: the application for link id, whose backend acts on the link through hooks and gets
  // client's name in a Client record (none when empty).
  std::unique_ptr<ServiceApp> Open(std::uint64_t id, LinkHooks hooks, std::string client = {});
  // Ended: link id has ended with reason. True when its backend had asked for the end.
  bool Ended(std::uint64_t id, const std::string& reason);
  // Idle: no backend is still open.
  bool Idle() const { return links_.empty(); }
  const BackendTarget& target() const { return target_; }

 private:
  runtime::AsioLoop& loop_;
  BackendTarget target_;
  std::map<std::uint64_t, std::shared_ptr<BackendLink>> links_;
};

}  // namespace t7::service
