// data_hold.h: the service's DATA frames held back from the module while the client cannot
// take more, with the link still answered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/frame_splitter.h"
#include "runtime/host_runtime.h"

namespace t7::cli {

// While the hold is on, the service's heartbeats are answered at most this often: well within
// any silent limit of the service's, and seldom enough that its resends stay few.
inline constexpr std::uint64_t HOLD_ANSWER_MS = 1000;

// DataHold: while on, the service's DATA frames are dropped before the module sees them, and of
// its heartbeats one a HOLD_ANSWER_MS; every other byte reaches the module, in order. The module
// goes on answering, so the service sees a client that is there but takes nothing, and sends
// its frames again later, as after a loss on the line: nothing is lost, and nothing piles up
// here. (Every heartbeat answered would draw the service's whole window again at once, round
// trip after round trip.) It filters the runtime's input for as long as it lives.
class DataHold {
 public:
  explicit DataHold(runtime::HostRuntime& runtime);
  ~DataHold();
  DataHold(const DataHold&) = delete;
  DataHold& operator=(const DataHold&) = delete;

  void Set(bool on) { on_ = on; }
  bool On() const { return on_; }
  // DATA frames dropped while on.
  std::uint64_t Dropped() const { return dropped_; }
  // Owed: DATA was dropped, and none has come through since: the service has blocks for us.
  bool Owed() const { return owed_; }

 private:
  void Input(const std::uint8_t* bytes, std::size_t count);

  runtime::HostRuntime& runtime_;
  // Frames are cut out only while on, or while a frame begun then is still held: otherwise the
  // bytes go to the module as they came.
  capture::FrameSplitter splitter_;
  bool on_ = false;
  std::uint64_t dropped_ = 0;
  bool owed_ = false;
  std::uint64_t lastAnswered_ = 0;  // when a heartbeat last went through while on
  bool answered_ = false;
};

}  // namespace t7::cli
