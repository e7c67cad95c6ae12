// service_connection.h: one service engine on a channel and an event loop: the channel's bytes
// go in, the engine's output goes out, and a timer wakes the engine at its deadline. `t7 serve`
// runs one per accepted connection; the demo runs one on the simulated line.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "runtime/channel.h"
#include "runtime/event_loop.h"
#include "service/service_engine.h"

namespace t7::service {

// The modem's hang-up text that `--hangup-after` sends before closing.
inline constexpr char HANGUP_TEXT[] = "\r\nNO CARRIER\r\n";
inline constexpr char BANNER_END[] = "\r\n";

// DATA is written while the channel holds fewer bytes than this unsent: at most one full frame
// waits, so that a resend after a NAK (and the acks on it) queue behind as little as possible.
inline constexpr std::size_t DEFAULT_PACE_BYTES = MAX_DATA_PAYLOAD + FRAME_OVERHEAD + 1;
// The most bytes one link may hold for its client by default (blocks waiting to be sent, in
// flight, and unsent on the channel): generous, since a client that hands its module a burst
// gets no acknowledgement through until the burst has gone out.
inline constexpr std::size_t DEFAULT_LINK_BYTES = 4 * 1024 * 1024;

struct ConnectionOptions {
  std::string banner;               // modem-style text written before the first frame ("" none)
  std::uint64_t hangupAfterMs = 0;  // 0: never
  std::size_t paceBytes = DEFAULT_PACE_BYTES;  // 0: DATA goes out as soon as the window allows
  // Bounds against a client that sends faster than it takes (0: none):
  //   - more bytes than this held for the client (waiting, in flight, unsent on the channel)
  //     end the connection (its acknowledgements come on the same channel, so not reading it
  //     could not help); a client that acknowledges late but does acknowledge stays far below;
  //   - more bytes than this unsent on the channel (the client does not read) stop the reading
  //     of the channel until half of them have gone.
  std::size_t maxLinkBytes = 0;
  std::size_t maxWriteBacklog = 0;
};

class ServiceConnection {
 public:
  // Done: the connection has ended (the engine closed it, the client went, or a hang-up), with
  // a one-line reason.
  using DoneHandler = std::function<void(const std::string& reason)>;

  ServiceConnection(runtime::EventLoop& loop, runtime::Channel& channel,
                    const ServiceConfig& config, std::unique_ptr<ServiceApp> app,
                    const ConnectionOptions& options = {});
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  void OnDone(DoneHandler handler) { onDone_ = std::move(handler); }
  // Start: the banner, then the channel is read.
  void Start();
  // End: closes the channel (a Done report follows unless it has already come).
  void End(const std::string& reason);
  // HoldInput: while held, the client is not read (an application that cannot take more blocks
  // holds the link back); released, reading goes on unless the write backlog still stops it.
  void HoldInput(bool hold);
  // WithEngine: fn changes the engine outside its own calls (an application's blocks that come
  // from elsewhere); what the engine writes then goes out as after any event.
  void WithEngine(const std::function<void(ServiceEngine&)>& fn);

  ServiceEngine& engine() { return engine_; }
  const ServiceEngine& engine() const { return engine_; }
  ServiceApp& app() { return *app_; }
  bool done() const { return done_; }
  const std::string& doneReason() const { return doneReason_; }

 private:
  Millis Now() const { return static_cast<Millis>(loop_.Now()); }
  // Guarded: one of the link's events. An exception from it (the application's, say) ends this
  // link alone, its text the reason, instead of leaving the loop and ending every link.
  template <typename Event>
  void Guarded(Event&& event) {
    try {
      event();
    } catch (const std::exception& e) {
      Fault(e.what());
    } catch (...) {
      Fault("an unknown exception");
    }
  }
  void Fault(const std::string& what);
  void OnData(const std::uint8_t* bytes, std::size_t count);
  void OnTimer();
  void AfterEvent();
  void ArmTimer();
  void Finish(const std::string& reason);
  void Hangup();
  void CloseWhenWritten();
  void UpdateSendRoom();
  bool OverLimits();
  void WatchWritten();
  void OnWritten();

  runtime::EventLoop& loop_;
  runtime::Channel& channel_;
  std::unique_ptr<ServiceApp> app_;
  ServiceEngine engine_;
  ConnectionOptions options_;
  DoneHandler onDone_;
  runtime::TimerId timer_ = runtime::NO_TIMER;  // the engine's deadlines
  Millis timerDue_ = 0;                         // when timer_ fires: at or before the deadline
  runtime::TimerId hangupTimer_ = runtime::NO_TIMER;
  runtime::TimerId closeTimer_ = runtime::NO_TIMER;  // the bound on waiting to close
  bool done_ = false;
  bool inputHeld_ = false;
  bool backlogPaused_ = false;  // reading stopped until the client takes what waits
  bool closing_ = false;        // closes once what waits has gone
  std::string doneReason_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace t7::service
