// control.cpp: opening the link, supervising it, leaving for a game and returning.
#include "link/frame.h"
#include "link/link.h"

namespace t7 {

bool Engine::IsOpening(std::uint32_t handle, std::uint32_t opening) const {
  return link_.commHandle == handle && openings_.IsCurrent(opening);
}

bool Engine::TakeChannel(std::uint32_t handle, std::uint32_t opening) {
  // Input that the host hands over at once may end the link inside any host call of the
  // opening, and a handler may open it afresh (with the same handle); such a link installs
  // nothing more, so no callback or timer is left out of reach.
  if (!IsOpening(handle, opening))
    return false;  // stopped or reopened before it began (inside ResumeLink's reset)
  // Until its own timer exists, the link has none: a stop made meanwhile deletes nothing.
  link_.tickTimer = 0;
  host_.Flush_Comm(handle, HOST_ZERO);
  if (!IsOpening(handle, opening)) return false;
  host_.SetCommDataCallback(callbacks_.onCommData);
  if (!IsOpening(handle, opening)) return false;
  host_.SetFatalErrorCallback(callbacks_.onFatalError);
  if (!IsOpening(handle, opening)) return false;
  const std::uint32_t timer = CreateTickTimer(handle);
  if (!IsOpening(handle, opening)) {
    DeleteTickTimer(timer);
    return false;
  }
  link_.tickTimer = timer;
  return true;
}

std::uint32_t Engine::AskChannel() {
  const std::uint32_t handle = AskCommHandle();
  // An opening made from inside the request holds a channel and a tick timer of its own; the
  // link about to open replaces it, so it is stopped rather than left running out of reach.
  if (link_.commHandle != 0) StopLink(true);
  openings_.Begin();
  return handle;
}

std::int32_t Engine::StartLink() {
  // An open link is stopped first, so that its tick timer is not left running out of reach.
  if (link_.commHandle != 0) StopLink(true);
  ResetLink();
  const std::uint32_t handle = AskChannel();
  const std::uint32_t opening = openings_.Current();
  link_.commHandle = handle;
  if (handle == 0) return RESULT_FAILED;
  if (TakeChannel(handle, opening)) SendInit();
  return RESULT_DONE;
}

std::int32_t Engine::SendInit() {
  std::uint8_t record[INIT_RECORD_MAX] = {};
  std::uint32_t length = INIT_RECORD_MAX;  // tells the database the buffer's capacity
  void* read = host_.IDB_Get(HOST_ONE, INIT_RECORD_ID, record, &length, HOST_ZERO);
  // A record longer than the buffer was cut short by the database: it cannot be sent as it is.
  if (read == nullptr || length > INIT_RECORD_MAX) {
    TerminateLink(TEXT_NO_INIT_RECORD, TERMINATE_FLAG);
    return RESULT_FAILED;
  }
  WriteLittleEndian16(record + INIT_FLAGS_OFFSET, link_.initFlags);
  const std::int32_t kind = AskConnectionKind();
  std::uint8_t speedCode = SPEED_CODE_OTHER;
  if (kind == CONNECTION_SERIAL) {
    const std::uint32_t speed = AskLineSpeed();
    std::uint8_t index = 0;
    for (std::uint32_t entry : SPEED_TABLE) {
      if (entry == speed) {
        speedCode = static_cast<std::uint8_t>(SPEED_CODE_TABLE_BASE + index);
        break;
      }
      ++index;
    }
  } else if (kind == CONNECTION_NETWORK) {
    speedCode = SPEED_CODE_NETWORK;
  }
  record[INIT_SPEED_OFFSET] = speedCode;
  const SendRefusal placed =
      SendFramed(FRAME_INIT, false, record, static_cast<std::uint16_t>(length), nullptr, nullptr);
  return placed == SendRefusal::kNone ? RESULT_DONE : RESULT_FAILED;
}

void Engine::OnTick(HostWord /*first*/, HostWord /*second*/) {
  // A host may deliver a tick that was already queued when the timer was deleted: after a stop
  // no channel is held.
  if (link_.commHandle == 0) return;
  if (link_.responseCountdown < 0) return;
  --link_.responseCountdown;
  if (link_.responseCountdown < 0 || link_.responseCountdown % PROBE_EVERY_TICKS != 0) return;
  switch (link_.linkState) {
    case LINK_DOWN:
      SendInit();
      break;
    case LINK_RETURNING:
      WriteFrame(RETURN_FRAME, RETURN_FRAME_LENGTH);
      break;
    default:
      SendControl(FRAME_HEARTBEAT, 0);
      break;
  }
  // A probe that ended the link has said why; a second termination would say it wrongly.
  if (link_.commHandle == 0) return;
  if (link_.responseCountdown != 0) return;
  switch (link_.linkState) {
    case LINK_DOWN:
      TerminateLink(TEXT_INIT_UNACKED, TERMINATE_FLAG);
      break;
    case LINK_RETURNING:
      TerminateLink(TEXT_RETURN_FAILED, TERMINATE_FLAG);
      break;
    default:
      TerminateLink(TEXT_SERVICE_SILENT, TERMINATE_FLAG);
      break;
  }
}

std::int32_t Engine::OnFatalError(const char* text) {
  host_.DiagString(DIAG_DRIVER_ERROR, text);
  return TerminateLink(text, TERMINATE_FLAG);
}

std::int32_t Engine::EnterGame() {
  ResetLink();
  ChangeState<LinkEvent::kLeaveForGame>();
  SendControl(FRAME_GAME, GAME_LEAVE);
  return RESULT_DONE;
}

std::int32_t Engine::ResumeLink() {
  if (!AskResume()) return RESUME_REFUSED_RESULT;
  if (link_.commHandle != 0) StopLink(true);
  const std::uint32_t handle = AskChannel();
  const std::uint32_t opening = openings_.Current();
  link_.commHandle = handle;
  if (handle == 0) return RESUME_NO_CHANNEL;
  ResetLink();
  // A link that ended or was opened afresh meanwhile gets no RETURN_FRAME from this call.
  if (!TakeChannel(handle, opening)) return RESUME_NO_CHANNEL;
  ChangeState<LinkEvent::kReturn>();
  WriteFrame(RETURN_FRAME, RETURN_FRAME_LENGTH);
  return RESUME_OK;
}

}  // namespace t7
