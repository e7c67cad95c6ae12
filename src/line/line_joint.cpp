// line_joint.cpp: a client and a service joined through a line, with bounded backlogs.
#include "line/line_joint.h"

namespace t7::line {
namespace {

constexpr std::size_t RESUME_DIVISOR = 2;  // reading goes on below half the limit

}  // namespace

// Way: one direction, from the side that is read to the side that is written.
struct LineJoint::Way {
  runtime::Channel& from;
  LinePump& pump;
  runtime::Channel& to;
  std::size_t Backlog() const { return pump.Pending() + to.BytesWaiting(); }
};

LineJoint::LineJoint(runtime::EventLoop& loop, const LineConfig& config,
                     std::unique_ptr<runtime::Channel> client,
                     std::unique_ptr<runtime::Channel> target, std::size_t backlogLimit)
    : loop_(loop),
      line_(config),
      client_(std::move(client)),
      target_(std::move(target)),
      backlogLimit_(backlogLimit) {
  toTarget_ = std::make_unique<LinePump>(
      loop, line_.aToB,
      [this](const std::uint8_t* bytes, std::size_t count) { target_->Write(bytes, count); });
  toClient_ = std::make_unique<LinePump>(
      loop, line_.bToA,
      [this](const std::uint8_t* bytes, std::size_t count) { client_->Write(bytes, count); });
  up_ = std::make_unique<Way>(Way{*client_, *toTarget_, *target_});
  down_ = std::make_unique<Way>(Way{*target_, *toClient_, *client_});
  client_->SetDataHandler(
      [this](const std::uint8_t* bytes, std::size_t count) { Carry(*up_, bytes, count); });
  target_->SetDataHandler(
      [this](const std::uint8_t* bytes, std::size_t count) { Carry(*down_, bytes, count); });
  // One side gone: the other hears of it once the bytes on the line have arrived.
  // A side that is not read is looked at again when its backlog moves: bytes leave the line or
  // the far side takes what was written to it.
  toTarget_->SetMovedHandler([this] { ResumeWhenDrained(*up_); });
  toClient_->SetMovedHandler([this] { ResumeWhenDrained(*down_); });
  target_->SetWrittenHandler([this] { ResumeWhenDrained(*up_); });
  client_->SetWrittenHandler([this] { ResumeWhenDrained(*down_); });
  client_->SetEndHandler(
      [this](const std::string& text) { End("the client went (" + text + ")", *up_); });
  target_->SetEndHandler(
      [this](const std::string& text) { End("the service went (" + text + ")", *down_); });
}

LineJoint::~LineJoint() {
  // The pumps go first: no delivery may reach a channel that is gone.
  toTarget_.reset();
  toClient_.reset();
}

void LineJoint::Start(DoneHandler onDone) {
  onDone_ = std::move(onDone);
  client_->Start();
  target_->Start();
}

void LineJoint::Stop() {
  client_->Close();
  target_->Close();
}

std::string LineJoint::Figures() const {
  const auto& up = line_.aToB.stats();
  const auto& down = line_.bToA.stats();
  return std::to_string(up.bytesOut) + " bytes to the service, " + std::to_string(down.bytesOut) +
         " back; bits flipped " + std::to_string(up.bitsFlipped) + "/" +
         std::to_string(down.bitsFlipped) + ", drop bursts " + std::to_string(up.dropBursts) + "/" +
         std::to_string(down.dropBursts);
}

std::size_t LineJoint::BacklogToTarget() const {
  return up_->Backlog();
}

std::size_t LineJoint::BacklogToClient() const {
  return down_->Backlog();
}

void LineJoint::Carry(Way& way, const std::uint8_t* bytes, std::size_t count) {
  way.pump.Send(bytes, count);
  Throttle(way);
}

// Throttle: a side whose bytes pile up is not read (the system's flow control then holds its
// writer back) until its backlog has drained.
void LineJoint::Throttle(Way& way) {
  if (way.from.ReadingPaused() || way.Backlog() < backlogLimit_) return;
  way.from.PauseReading();
  ResumeWhenDrained(way);
}

// ResumeWhenDrained: reading goes on once the backlog is at most half the limit. Until then the
// far side's channel is watched for the part of that half the line leaves to it; bytes leaving
// the line change that part, and bring the joint back here.
void LineJoint::ResumeWhenDrained(Way& way) {
  if (!way.from.ReadingPaused()) return;
  const std::size_t resumeAt = backlogLimit_ / RESUME_DIVISOR;
  if (way.Backlog() <= resumeAt) {
    way.to.StopWatchingWritten();
    way.from.ResumeReading();
    return;
  }
  const std::size_t onLine = way.pump.Pending();
  if (onLine < resumeAt) {
    way.to.WatchWritten(resumeAt - onLine);
  } else {
    way.to.StopWatchingWritten();  // the line must drain first: its moves bring us back
  }
}

void LineJoint::End(const std::string& why, Way& way) {
  if (ending_) return;
  ending_ = true;
  way.pump.WhenIdle([this, why, &way] {
    way.to.Close();
    if (onDone_) onDone_(why);
  });
}

}  // namespace t7::line
