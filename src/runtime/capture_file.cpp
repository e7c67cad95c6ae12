// capture_file.cpp: the capture file and the tapping channel.
#include "runtime/capture_file.h"

#include <chrono>

#include "capture/frame_splitter.h"
#include "text/plural.h"

namespace t7::runtime {

using capture::Direction;
using capture::FrameSplitter;
using capture::ReceiverRules;

namespace {

constexpr char APPLICATION[] = "t7 " T7_VERSION_TEXT;

const ReceiverRules& ReceiverOf(Side side) {
  switch (side) {
    case Side::kModule:
      return capture::MODULE_RECEIVER;
    case Side::kService:
      return capture::SERVICE_RECEIVER;
    case Side::kLine:
      break;
  }
  return capture::PLAIN_SPLIT;
}

// What this side writes is judged by the far receiver on its own clock, which the tap does not
// see: its frames are never timed out here.
ReceiverRules FarReceiver(Side side) {
  ReceiverRules rules = ReceiverOf(side == Side::kModule    ? Side::kService
                                   : side == Side::kService ? Side::kModule
                                                            : Side::kLine);
  rules.frameTimeoutMs = 0;
  return rules;
}

// CaptureChannel: inner, with every byte written and received recorded. Reading pauses on the
// inner channel as soon as the tap's reader pauses, so backpressure still reaches the system.
// A frame held past the receiver's frame timeout is recorded as abandoned when the receiver's
// timer gives it up, before anything written after.
class CaptureChannel final : public runtime::Channel {
 public:
  CaptureChannel(runtime::EventLoop& loop, CaptureFile& file, std::uint32_t interfaceId,
                 runtime::Channel& inner, std::unique_ptr<runtime::Channel> owned, Side side)
      : Channel(loop),
        loop_(loop),
        file_(file),
        interfaceId_(interfaceId),
        inner_(inner),
        owned_(std::move(owned)),
        inbound_(ReceiverOf(side)),
        outbound_(FarReceiver(side)) {}

  ~CaptureChannel() override {
    loop_.CancelTimer(timer_);
    Finish();
    if (!owned_) {
      inner_.SetDataHandler({});
      inner_.SetEndHandler({});
      inner_.SetWrittenHandler({});
    }
  }

  void Start() override {
    inner_.SetDataHandler([this](const std::uint8_t* bytes, std::size_t count) {
      Deliver(bytes, count);
      if (ReadingPaused()) inner_.PauseReading();
    });
    inner_.SetWrittenHandler([this] { Written(); });
    inner_.SetEndHandler([this](const std::string& text) {
      Finish();
      ReportEnd(text);
    });
    inner_.Start();
  }

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    if (!inner_.Write(bytes, count)) return false;
    inbound_.Expire(loop_.Now(), Recorder(Direction::kInbound));
    outbound_.Push(bytes, count, Recorder(Direction::kOutbound));
    return true;
  }
  std::size_t BytesWaiting() const override { return inner_.BytesWaiting(); }
  void Close() override {
    Finish();
    inner_.Close();
  }
  bool IsOpen() const override { return inner_.IsOpen(); }
  runtime::ChannelKind Kind() const override { return inner_.Kind(); }
  std::uint32_t LineSpeed() const override { return inner_.LineSpeed(); }
  std::string Name() const override { return inner_.Name(); }

 protected:
  void DropSystemInput() override { inner_.DropInput(); }
  // What the reader takes, when it takes it: bytes held while it paused are recorded once they
  // reach it, in the chunk they reach it in, and bytes dropped while held never are.
  void Delivering(const std::uint8_t* bytes, std::size_t count) override {
    inbound_.Push(bytes, count, Recorder(Direction::kInbound), loop_.Now());
    ArmTimeout();
  }
  void OnReadingResumed() override { inner_.ResumeReading(); }
  void OnWatchWritten(std::size_t mark) override { inner_.WatchWritten(mark); }

 private:
  FrameSplitter::Emit Recorder(Direction direction) {
    return [this, direction](const std::uint8_t* bytes, std::size_t count) {
      file_.Record(interfaceId_, loop_, direction, bytes, count);
    };
  }
  void ArmTimeout() {
    loop_.CancelTimer(timer_);
    timer_ = runtime::NO_TIMER;
    const auto deadline = inbound_.Deadline();
    if (!deadline) return;
    const std::uint64_t now = loop_.Now();
    timer_ = loop_.StartTimer(*deadline > now ? *deadline - now : 0, false, [this] {
      timer_ = runtime::NO_TIMER;
      inbound_.Expire(loop_.Now(), Recorder(Direction::kInbound));
      ArmTimeout();
    });
  }
  // Finish: frames cut short by the end of the channel are recorded as they are.
  void Finish() {
    inbound_.Finish(Recorder(Direction::kInbound));
    outbound_.Finish(Recorder(Direction::kOutbound));
  }

  runtime::EventLoop& loop_;
  CaptureFile& file_;
  std::uint32_t interfaceId_;
  runtime::Channel& inner_;
  std::unique_ptr<runtime::Channel> owned_;
  FrameSplitter inbound_;
  FrameSplitter outbound_;
  runtime::TimerId timer_ = runtime::NO_TIMER;
};

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::Open(const std::string& path, CaptureClock clock,
                                               std::string* error) {
  std::unique_ptr<CaptureFile> file(new CaptureFile(clock));
  if (!file->writer_.Open(path, APPLICATION, error)) return nullptr;
  return file;
}

std::uint64_t CaptureFile::NowUs(const runtime::EventLoop& loop) const {
  if (clock_ == CaptureClock::kLoop) return loop.Now() * capture::MICROS_PER_MS;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void CaptureFile::Record(std::uint32_t interfaceId, const runtime::EventLoop& loop,
                         Direction direction, const std::uint8_t* bytes, std::size_t count) {
  const std::lock_guard<std::mutex> hold(lock_);  // the time too: records stay in time order
  if (writer_.Failed()) return;
  if (writer_.Write(interfaceId, NowUs(loop), direction, bytes, count)) {
    ++written_;
  } else if (onFailure_) {
    onFailure_(ProblemHeld());
  }
}

std::string CaptureFile::Problem() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return ProblemHeld();
}

std::string CaptureFile::ProblemHeld() const {
  if (!writer_.Failed()) return {};
  return writer_.Problem() + "; the capture stops after " +
         text::Plural(written_, "record", "records");
}

std::unique_ptr<runtime::Channel> CaptureFile::Tap(runtime::EventLoop& loop,
                                                   std::unique_ptr<runtime::Channel> inner,
                                                   const std::string& name, Side side) {
  runtime::Channel& channel = *inner;
  const std::uint32_t id = AddInterface(name, channel.Name());
  return std::make_unique<CaptureChannel>(loop, *this, id, channel, std::move(inner), side);
}

std::unique_ptr<runtime::Channel> CaptureFile::Tap(runtime::EventLoop& loop,
                                                   runtime::Channel& inner, const std::string& name,
                                                   Side side) {
  const std::uint32_t id = AddInterface(name, inner.Name());
  return std::make_unique<CaptureChannel>(loop, *this, id, inner, nullptr, side);
}

std::unique_ptr<runtime::Channel> TapIf(CaptureFile* capture, runtime::EventLoop& loop,
                                        std::unique_ptr<runtime::Channel> channel,
                                        const std::string& name, Side side) {
  if (capture == nullptr || !channel) return channel;
  return capture->Tap(loop, std::move(channel), name, side);
}

}  // namespace t7::runtime
