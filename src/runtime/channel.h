// channel.h: a byte channel to the far end: ordered asynchronous writes, received bytes, and one
// report when the channel ends. The real transports (tcp, serial, exec, stdio) are opened by
// OpenChannel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/address.h"
#include "runtime/event_loop.h"

namespace t7::runtime {

// The driver's text when the far end ends the input.
inline constexpr char TEXT_REMOTE_CLOSED[] = "Connection closed by the remote side";

// What the comm manager reports as the connection kind (ID_COMM message 16).
enum class ChannelKind { kSerial, kNetwork };

// Channel: the base keeps the handlers, holds received bytes while reading is paused and makes
// sure that the end of the channel is reported once. Implementations call Deliver and ReportEnd.
class Channel {
 public:
  using DataHandler = std::function<void(const std::uint8_t* bytes, std::size_t count)>;
  using EndHandler = std::function<void(const std::string& text)>;
  using WrittenHandler = std::function<void()>;

  explicit Channel(EventLoop& loop) : loop_(loop) {}
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Set before Start. The data handler gets every chunk as it arrives (unless paused).
  void SetDataHandler(DataHandler handler) { onData_ = std::move(handler); }
  // Called once, on the loop, when input ends or a read or write fails: the system's error text
  // or TEXT_REMOTE_CLOSED. Not called for a Close() of our own.
  void SetEndHandler(EndHandler handler) { onEnd_ = std::move(handler); }
  // The written handler is called, once per WatchWritten and always on the loop, when queued
  // bytes have left and BytesWaiting() is at most the mark watched for: a writer that waits for
  // room is woken by the channel instead of asking it again and again.
  void SetWrittenHandler(WrittenHandler handler) { onWritten_ = std::move(handler); }
  // WatchWritten: the written handler runs once BytesWaiting() <= mark (soon, from the loop, if
  // it is already); a later watch replaces an earlier one. Nothing runs after the channel ends.
  void WatchWritten(std::size_t mark);
  void StopWatchingWritten() { watchingWritten_ = false; }
  bool WatchingWritten() const { return watchingWritten_; }

  // Start: begins reading.
  virtual void Start() = 0;
  // Write: queues a copy of the bytes; they go out in order. False (nothing queued) once the
  // channel has ended or been closed.
  virtual bool Write(const std::uint8_t* bytes, std::size_t count) = 0;
  // Bytes queued and not yet taken by the system.
  virtual std::size_t BytesWaiting() const = 0;
  // Close: ends the channel from our side; queued bytes are dropped.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual ChannelKind Kind() const = 0;
  // Line speed in bits per second for a serial line; 0 otherwise.
  virtual std::uint32_t LineSpeed() const { return 0; }
  // The target it was opened with, e.g. "tcp:127.0.0.1:5000".
  virtual std::string Name() const = 0;

  // While paused, received bytes are held, not delivered; ResumeReading delivers them later on
  // the loop. Implementations may stop reading from the system meanwhile (ReadingPaused()).
  void PauseReading() { paused_ = true; }
  void ResumeReading();
  bool ReadingPaused() const { return paused_; }
  // DropInput: bytes held and bytes waiting in the system are dropped.
  void DropInput();
  bool Ended() const { return ended_; }
  // EndText: the text of the end once it is reported (before the end handler has run); empty
  // while the channel has not ended.
  const std::string& EndText() const { return endText_; }

 protected:
  // Hands received bytes to the data handler, or holds them while paused.
  void Deliver(const std::uint8_t* bytes, std::size_t count);
  // Written: queued bytes have left; runs the written handler if the mark watched for is met.
  void Written();
  // A writer watches for BytesWaiting() <= mark (a channel whose bytes leave by time, not by a
  // completion, arms its timer here).
  virtual void OnWatchWritten(std::size_t /*mark*/) {}
  std::size_t WrittenMark() const { return writtenMark_; }
  // Reports the end once; later calls do nothing.
  void ReportEnd(const std::string& text);
  // Drops what the system holds unread (the base has already dropped its own held bytes).
  virtual void DropSystemInput() {}
  // Reading may go on again (called by ResumeReading).
  virtual void OnReadingResumed() {}
  // Delivering: bytes about to reach the data handler, after any holding (a capture records
  // what its reader takes here).
  virtual void Delivering(const std::uint8_t* /*bytes*/, std::size_t /*count*/) {}
  EventLoop& loop() { return loop_; }
  // Tasks posted by a channel hold this weakly, so that none runs after the channel is gone.
  std::weak_ptr<bool> AliveToken() const { return alive_; }

 private:
  void PostHeld();

  EventLoop& loop_;
  DataHandler onData_;
  EndHandler onEnd_;
  WrittenHandler onWritten_;
  std::size_t writtenMark_ = 0;
  bool watchingWritten_ = false;
  bool writtenPosted_ = false;
  std::vector<std::uint8_t> held_;
  bool paused_ = false;
  bool ended_ = false;
  std::string endText_;
  bool deliveryPosted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AsioLoop;

// Most bytes a Channel implementation keeps queued for writing; the comm manager refuses writes
// beyond this (Write_Comm's result 0).
inline constexpr std::size_t WRITE_QUEUE_LIMIT = 64 * 1024;
// OpenChannel: a channel to an address of the grammar in address.h (tcp:, serial:, exec:,
// stdio); exec: runs the command with /bin/sh -c, its stdin and stdout are the channel. Null
// with a one-line reason in *error when the address cannot be opened.
std::unique_ptr<Channel> OpenChannel(AsioLoop& loop, const Address& address, std::string* error);
// OpenChannel: the same for an address given as text (a connecting address); a malformed one
// gives the grammar in *error.
std::unique_ptr<Channel> OpenChannel(AsioLoop& loop, const std::string& target, std::string* error);

}  // namespace t7::runtime
