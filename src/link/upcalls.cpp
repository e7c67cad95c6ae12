// upcalls.cpp: every message that the engine sends or posts to its host, one function per
// event, so that what the host hears of the link is written in one place.
#include "link/link.h"

namespace t7 {
namespace {

constexpr std::uint32_t NO_ARGS = 0;

}  // namespace

void Engine::AnnounceLinkUp() {
  host_.SendToolMessage(CLASS_MESSAGE, ID_BROADCAST, MSG_LINK_UP, &resultCell_, NO_ARGS, nullptr);
}

void Engine::AnnounceLinkStopped() {
  host_.SendToolMessage(CLASS_MESSAGE, ID_BROADCAST, MSG_LINK_STOPPED, &resultCell_, NO_ARGS,
                        nullptr);
}

void Engine::AnnounceLineRelease() {
  host_.SendToolMessage(CLASS_MESSAGE, ID_BROADCAST, MSG_LINE_RELEASE, &resultCell_, NO_ARGS,
                        nullptr);
}

void Engine::AnnounceLinkRestored() {
  host_.SendToolMessage(CLASS_MESSAGE, ID_BROADCAST, MSG_LINK_RESTORED, &resultCell_, NO_ARGS,
                        nullptr);
}

void Engine::AnnounceLimits() {
  // Both values are the largest block SendData accepts.
  const HostWord args[] = {MAX_DATA_PAYLOAD, MAX_DATA_PAYLOAD};
  host_.SendToolMessage(CLASS_MESSAGE, ID_BROADCAST, MSG_LIMITS, &resultCell_, 2, args);
}

void Engine::TellLineReleased() {
  host_.SendToolMessage(CLASS_MESSAGE, ID_COMM, MSG_LINE_RELEASED, &resultCell_, NO_ARGS, nullptr);
}

std::uint32_t Engine::AskCommHandle() {
  return static_cast<std::uint32_t>(host_.SendToolMessage(CLASS_MESSAGE, ID_COMM, MSG_COMM_HANDLE,
                                                          &resultCell_, NO_ARGS, nullptr));
}

std::int32_t Engine::AskConnectionKind() {
  return host_.SendToolMessage(CLASS_MESSAGE, ID_COMM, MSG_CONNECTION_KIND, &resultCell_, NO_ARGS,
                               nullptr);
}

std::uint32_t Engine::AskLineSpeed() {
  return static_cast<std::uint32_t>(host_.SendToolMessage(CLASS_MESSAGE, ID_COMM, MSG_LINE_SPEED,
                                                          &resultCell_, NO_ARGS, nullptr));
}

bool Engine::AskResume() {
  return host_.SendToolMessage(CLASS_MESSAGE, ID_COMM, MSG_RESUME_QUERY, &resultCell_, NO_ARGS,
                               nullptr) != RESUME_REFUSED;
}

std::int32_t Engine::Alert(const char* text, std::uint32_t flag) {
  const HostWord args[] = {reinterpret_cast<HostWord>(text), flag};
  return host_.SendToolMessage(CLASS_MESSAGE, ID_ALERT, MSG_ALERT, &resultCell_, 2, args);
}

void Engine::NotifyActivity() {
  host_.SendToolMessage(CLASS_MESSAGE, ID_ACTIVITY, MSG_ACTIVITY, &resultCell_, NO_ARGS, nullptr);
}

void Engine::PostRunCallback(HostCallback onSent) {
  // Recorded before the post, so that a host which delivers at once still finds it. SendData
  // holds the entry, so there is room.
  if (!posted_.Add(onSent)) return;
  const HostWord args[] = {reinterpret_cast<HostWord>(onSent)};
  host_.PostToolMessage(CLASS_MESSAGE, ID_SELF, MSG_RUN_CALLBACK, 1, args);
}

void Engine::DeliverBlock(std::uint32_t token, const std::uint8_t* data, std::uint16_t length) {
  const HostWord args[] = {reinterpret_cast<HostWord>(data), length};
  host_.SendToolMessage(CLASS_TOKEN, ID_BROADCAST, token, &resultCell_, 2, args);
}

}  // namespace t7
