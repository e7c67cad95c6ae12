// tool_entry.cpp: the entry points, the handlers' tables, and the one module-wide engine.
#include "module/tool_entry.h"

#include <cstddef>
#include <new>

#include "module/module_records.h"

namespace t7 {
namespace {

// The one module instance: made when the module is loaded, driven by the entry points. It lives
// in the module's own storage: the module takes no memory but the host's tagged blocks.
alignas(Engine) unsigned char gModuleStorage[sizeof(Engine)];
Engine* gModule = nullptr;

std::int32_t T7_CALL ModuleOnCommData(const std::uint8_t* bytes, std::uint32_t count) {
  return gModule != nullptr ? gModule->OnCommData(bytes, count) : RESULT_FAILED;
}
std::int32_t T7_CALL ModuleOnFatalError(HostWord, const char* text) {
  return gModule != nullptr ? gModule->OnFatalError(text) : RESULT_FAILED;
}
void T7_CALL ModuleOnTick(HostWord first, HostWord second) {
  if (gModule != nullptr) gModule->OnTick(first, second);
}
void T7_CALL ModuleOnFrameTimer(HostWord, HostWord) {
  if (gModule != nullptr) gModule->OnFrameTimer();
}

constexpr EngineCallbacks MODULE_CALLBACKS = {ModuleOnCommData, ModuleOnFatalError, ModuleOnTick,
                                              ModuleOnFrameTimer};

// Module: the loaded module, as the entry points drive it (the host loads it before any call).
Engine& Module() {
  return *gModule;
}

}  // namespace

namespace {

// The records are made from the same definitions as the Windows resources.
constexpr std::uint16_t MODULE_INFO_WORDS[] = {T7_MODULE_INFO_WORDS};
constexpr char MODULE_INFO_SIGNATURE[] = T7_MODULE_INFO_SIGNATURE;
constexpr char MODULE_INFO_TOOL[] = T7_MODULE_INFO_TOOL;
constexpr std::size_t MODULE_INFO_TOOL_OFFSET =
    sizeof(MODULE_INFO_SIGNATURE) + sizeof(MODULE_INFO_WORDS);
static_assert(MODULE_INFO_TOOL_OFFSET + sizeof(MODULE_INFO_TOOL) == MODULE_INFO_SIZE,
              "the module information record is 32 bytes");

struct ModuleInfoBytes {
  std::uint8_t bytes[MODULE_INFO_SIZE];
};

constexpr ModuleInfoBytes MakeModuleInfo() {
  ModuleInfoBytes info{};
  std::size_t at = 0;
  for (char c : MODULE_INFO_SIGNATURE) info.bytes[at++] = static_cast<std::uint8_t>(c);
  for (std::uint16_t word : MODULE_INFO_WORDS) {  // 16-bit little-endian
    info.bytes[at++] = static_cast<std::uint8_t>(word & LOW_BYTE_MASK);
    info.bytes[at++] = static_cast<std::uint8_t>(word >> BYTE_BITS);
  }
  for (char c : MODULE_INFO_TOOL) info.bytes[at++] = static_cast<std::uint8_t>(c);
  return info;
}

constexpr ModuleInfoBytes MODULE_INFO_BYTES = MakeModuleInfo();

}  // namespace

const std::uint8_t (&MODULE_INFO)[MODULE_INFO_SIZE] = MODULE_INFO_BYTES.bytes;

const VersionRecord VERSION_RECORD = {
    {T7_VERSION_NUMBERS}, {T7_VERSION_NUMBERS}, T7_VERSION_LANGUAGE, T7_VERSION_CODE_PAGE,
    T7_FILE_DESCRIPTION,  T7_FILE_VERSION_TEXT, T7_INTERNAL_NAME,    T7_PRODUCT_VERSION_TEXT,
    T7_PRODUCT_NAME,      T7_COMPANY_NAME,      T7_LEGAL_COPYRIGHT,
};

void LoadModule(HostServices& host) {
  UnloadModule();
  gModule = new (gModuleStorage) Engine(host, MODULE_CALLBACKS);
}

void UnloadModule() {
  if (gModule == nullptr) return;
  gModule->~Engine();
  gModule = nullptr;
}

const Engine* ModuleEngine() {
  return gModule;
}

const EngineCallbacks& ModuleCallbacks() {
  return MODULE_CALLBACKS;
}

}  // namespace t7

using t7::HostWord;

extern "C" {

std::int32_t T7_CALL ToolInit(HostWord, HostWord, HostWord, HostWord, HostWord, HostWord,
                              HostWord hostRecord, HostWord) {
  t7::Engine& engine = t7::Module();
  engine.SetHostRecord(reinterpret_cast<const HostWord*>(hostRecord));
  t7::HostServices& host = engine.host();
  // At the first refusal: the later registrations are not tried, the earlier ones stay.
  if (host.RegisterHandler(t7::CLASS_ATOM, t7::ID_SELF, ToolAtomHandler, 0, 0) == 0 ||
      host.RegisterHandler(t7::CLASS_MESSAGE, t7::ID_SELF, ToolMsgHandler, 0, 0) == 0 ||
      host.RegisterHandler(t7::CLASS_MESSAGE, t7::ID_BROADCAST, ToolNotifyHandler, 0, 0) == 0) {
    return t7::TOOL_INIT_FAILED;
  }
  return t7::TOOL_INIT_OK;
}

std::int32_t T7_CALL ToolEnd(HostWord) {
  t7::Engine& engine = t7::Module();
  t7::HostServices& host = engine.host();
  host.UnregisterHandler(t7::CLASS_ATOM, t7::ID_SELF, ToolAtomHandler);
  host.UnregisterHandler(t7::CLASS_MESSAGE, t7::ID_SELF, ToolMsgHandler);
  host.UnregisterHandler(t7::CLASS_MESSAGE, t7::ID_BROADCAST, ToolNotifyHandler);
  engine.StopLink(true);
  // Nothing outlives the module: frames that a hang-up left undelivered, posted callbacks.
  engine.ReleaseReceived();
  engine.ForgetPostedCallbacks();
  return t7::RESULT_DONE;
}

std::int32_t T7_CALL ToolAtomHandler(std::uint32_t atom, std::int32_t* cell, HostWord,
                                     const HostWord* record) {
  t7::Engine& engine = t7::Module();
  // All three words are read before the atom is acted on.
  const HostWord data = record[t7::ATOM_DATA_WORD];
  const HostWord length = record[t7::ATOM_LENGTH_WORD];
  const HostWord result = record[t7::ATOM_RESULT_WORD];
  *cell = t7::RESULT_DONE;
  switch (atom & t7::LOW16_MASK) {
    case t7::ATOM_T7_START:
      engine.host().DiagString(t7::DIAG_TRACE, "Executing atom T7_START");
      *cell = engine.StartLink();
      break;
    case t7::ATOM_STOP:
      engine.StopLink(true);
      *cell = t7::RESULT_DONE;
      break;
    case t7::ATOM_SEND:
      *cell =
          engine.SendData(reinterpret_cast<const std::uint8_t*>(data),
                          static_cast<std::uint16_t>(length & t7::LOW16_MASK), nullptr, nullptr);
      break;
    case t7::ATOM_ACCEPT:
      break;
    default:  // ATOM_NOTHING and every atom not listed
      *cell = t7::RESULT_FAILED;
      break;
  }
  return static_cast<std::int32_t>(result);
}

std::int32_t T7_CALL ToolMsgHandler(std::uint32_t msg, std::int32_t* cell, HostWord,
                                    const HostWord* args) {
  t7::Engine& engine = t7::Module();
  switch (msg & t7::LOW16_MASK) {
    case t7::MSG_T7_START:
      engine.host().DiagString(t7::DIAG_TRACE, "Executing msg MSG_T7_START");
      *cell = engine.StartLink();
      break;
    case t7::MSG_STOP:
      engine.StopLink(true);
      *cell = t7::RESULT_DONE;
      break;
    case t7::MSG_RESUME:
      *cell = engine.ResumeLink();
      break;
    case t7::MSG_SEND:
      *cell = engine.SendData(reinterpret_cast<const std::uint8_t*>(args[0]),
                              static_cast<std::uint16_t>(args[1] & t7::LOW16_MASK),
                              reinterpret_cast<t7::HostCallback>(args[2]),
                              reinterpret_cast<t7::HostCallback>(args[3]));
      break;
    case t7::MSG_KEEP_CELL:
      break;
    case t7::MSG_ENTER_GAME:
      engine.EnterGame();
      *cell = t7::RESULT_DONE;
      break;
    case t7::MSG_ANSWER_ONE:
      *cell = t7::RESULT_DONE;
      break;
    case t7::MSG_SET_FLAGS:
      engine.SetInitFlags(static_cast<std::uint16_t>(args[0] & t7::LOW16_MASK));
      break;
    case t7::MSG_CLEAR_FLAGS:
      engine.ClearInitFlags(static_cast<std::uint16_t>(args[0] & t7::LOW16_MASK));
      break;
    case t7::MSG_CALLBACK: {
      // Only a callback that the module itself posted runs: any tool can send message 13.
      auto callback = reinterpret_cast<t7::HostCallback>(args[0]);
      if (callback != nullptr && engine.TakePostedCallback(callback)) callback();
      break;
    }
    default:  // MSG_ANSWER_ZERO and every message not listed
      *cell = t7::RESULT_FAILED;
      break;
  }
  return 0;
}

std::int32_t T7_CALL ToolNotifyHandler(std::uint32_t notification, std::int32_t* cell, HostWord,
                                       const HostWord*) {
  t7::Engine& engine = t7::Module();
  *cell = 0;
  if ((notification & t7::LOW16_MASK) == t7::NOTIFY_LIMITS) engine.AnnounceLimits();
  return 0;
}

}  // extern "C"
