/*
 * Runs an Engine against a HostDouble so that a test can feed it data, errors and posted
 * callbacks. The engine's callbacks are plain functions without a context, so they find their
 * engine through one file-wide pointer, set by the constructor. Only the harness built last
 * therefore receives forwarded calls.
 */
#include "testhost/engine_harness.h"

namespace t7::testhost {

namespace {

Engine* current = nullptr;  // the engine the forwarding functions reach

constexpr std::size_t CALLBACK_ARG = 0;  // message 13's callback is argument 0
// Bounds DeliverPosted, which would not end if each callback posted another.
constexpr std::size_t MAX_DELIVERIES = 65536;

std::int32_t T7_CALL ForwardCommData(const std::uint8_t* bytes, std::uint32_t count) {
  // The pointer can outlive the harness, so a call without an engine returns 0.
  return current == nullptr ? 0 : current->OnCommData(bytes, count);
}
std::int32_t T7_CALL ForwardFatalError(HostWord, const char* text) {
  return current == nullptr ? 0 : current->OnFatalError(text);
}
void T7_CALL ForwardTick(HostWord first, HostWord second) {
  if (current != nullptr) current->OnTick(first, second);
}
void T7_CALL ForwardFrameTimer(HostWord, HostWord) {
  if (current != nullptr) current->OnFrameTimer();
}

const EngineCallbacks FORWARDING = {&ForwardCommData, &ForwardFatalError, &ForwardTick,
                                    &ForwardFrameTimer};

}  // namespace

const EngineCallbacks& EngineHarness::Callbacks() {
  return FORWARDING;
}

EngineHarness::EngineHarness() : engine_(host_, FORWARDING) {
  current = &engine_;
  // Lets the double print these pointers by name in trace lines.
  host_.names().Add(FORWARDING.onCommData, NAME_ON_COMM_DATA);
  host_.names().Add(FORWARDING.onFatalError, NAME_ON_FATAL_ERROR);
  host_.names().Add(FORWARDING.onTick, NAME_ON_TICK);
  host_.names().Add(FORWARDING.onFrameTimer, NAME_ON_FRAME_TIMER);
}

EngineHarness::~EngineHarness() {
  // If a newer harness has taken over the pointer, destroying the older one must not cut it off.
  if (current == &engine_) current = nullptr;
}

std::optional<std::int32_t> EngineHarness::Comm(const std::vector<std::uint8_t>& bytes) {
  return Comm(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::optional<std::int32_t> EngineHarness::Comm(const std::uint8_t* bytes, std::uint32_t count) {
  std::int32_t result = 0;
  // Empty means the double did not make the call, which keeps it apart from a callback that
  // returned 0.
  if (!host_.CallCommData(bytes, count, result)) return std::nullopt;
  return result;
}

std::optional<std::int32_t> EngineHarness::Fatal(const char* text) {
  std::int32_t result = 0;
  if (!host_.CallFatalError(text, result)) return std::nullopt;
  return result;
}

std::size_t EngineHarness::DeliverPosted() {
  std::size_t delivered = 0;
  while (delivered < MAX_DELIVERIES) {
    std::optional<HostDouble::Posted> posted = host_.TakePosted();
    if (!posted) break;
    ++delivered;
    const auto callback = reinterpret_cast<HostCallback>(posted->args[CALLBACK_ARG]);
    // The engine must first acknowledge the callback as one it posted; a refused or null one is
    // not run but still counts as delivered.
    if (callback != nullptr && engine_.TakePostedCallback(callback)) callback();
  }
  return delivered;
}

}  // namespace t7::testhost
