// timers.cpp: the engine's two timers: the supervision tick, one per opening, and the timer of
// the frame being received. Every create and delete of either is here.
#include "link/link.h"

namespace t7 {

std::uint32_t Engine::CreateTickTimer(std::uint32_t handle) {
  return host_.CreateTimerEvent(HOST_ONE, TICK_PERIOD_MS, handle, callbacks_.onTick);
}

void Engine::DeleteTickTimer(std::uint32_t timer) {
  host_.DeleteTimerEvent(timer);
}

void Engine::StartFrameTimer() {
  if (link_.frameTimer != 0) {
    host_.DeleteTimerEvent(link_.frameTimer);
    host_.DiagString(DIAG_NOTE, NOTE_TIMER_RUNNING);
  }
  link_.frameTimer = host_.CreateTimerEvent(HOST_ONE, FRAME_TIMEOUT_MS, 0, callbacks_.onFrameTimer);
}

void Engine::DeleteFrameTimer() {
  const std::uint32_t frame = frames_.Current();
  host_.DeleteTimerEvent(link_.frameTimer);
  // A frame begun by a call back into the receiver meanwhile has a timer of its own: keep it.
  if (frames_.IsCurrent(frame)) link_.frameTimer = 0;
}

}  // namespace t7
