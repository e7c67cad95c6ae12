/*
 * Serves as a scripted module whose handlers turn messages, atoms and notifications into small
 * fixed sets of host calls. Load has to run first, because the host calls go through the pointer
 * it stores; Init then keeps the host record and registers the three handlers. Message 25 hands
 * the host the callbacks and stores the timer ids that message 26 later deletes. This state is
 * global to the file and shared by both entry point tables, so one host can be served at a time,
 * until Unload clears it.
 */
#include "fake_module.h"

#include <string>
#include <vector>

namespace t7::testhost::fake {

namespace {

HostServices* host = nullptr;
const HostWord* hostRecord = nullptr;
std::vector<std::uint32_t> timers;

// These are word indexes: CTX_WORD into the host record, the other three into the record an atom
// call brings.
constexpr std::uint32_t CTX_WORD = 1;
constexpr std::uint32_t DATA_WORD = 1;
constexpr std::uint32_t LENGTH_WORD = 2;
constexpr std::uint32_t RESULT_WORD = 5;

// The log and the result differ for large counts: 0x10005 is logged as length 5 but returned as
// 65541.
std::int32_t T7_CALL OnComm(const std::uint8_t* bytes, std::uint32_t count) {
  host->DiagEvent(1, bytes, count & 0xFFFF);  // lengths count with their low 16 bits
  return static_cast<std::int32_t>(count);
}
std::int32_t T7_CALL OnFatal(HostWord, const char* text) {
  host->DiagString(DIAG_DRIVER_ERROR, text);
  return 5;
}
void T7_CALL OnTick(HostWord, HostWord) {
  host->DiagString(1, "tick");
}
void T7_CALL OnFrame(HostWord, HostWord) {
  host->DiagString(1, "frame");
}

// Hands out the addresses of functions private to this file, so that a host can tell them apart.
// The order is comm, fatal, tick, frame.
const EngineCallbacks CALLBACKS = {&OnComm, &OnFatal, &OnTick, &OnFrame};

void Load(HostServices& h) {
  host = &h;
}
// The timer ids are forgotten here without deleting the timers; message 26 is what deletes them.
void Unload() {
  host = nullptr;
  hostRecord = nullptr;
  timers.clear();
}
const EngineCallbacks* Callbacks() {
  return &CALLBACKS;
}

std::int32_t T7_CALL AtomHandler(std::uint32_t, std::int32_t* cell, HostWord,
                                 const HostWord* record) {
  const auto* data = reinterpret_cast<const char*>(record[DATA_WORD]);
  const auto length = static_cast<std::size_t>(record[LENGTH_WORD]);
  // The data comes with a length, so it is copied into a string to get a terminator. Null data
  // logs an empty text, while the cell still gets the length.
  host->DiagString(1, data == nullptr ? "" : std::string(data, length).c_str());
  *cell = static_cast<std::int32_t>(length);
  return static_cast<std::int32_t>(record[RESULT_WORD]);
}

std::int32_t T7_CALL MsgHandler(std::uint32_t msg, std::int32_t* cell, HostWord,
                                const HostWord* args) {
  // Read before the switch for all messages, so args must hold at least one word even where it
  // goes unused. The value is a callback just for 13 and 22.
  const auto callback = reinterpret_cast<HostCallback>(args[0]);
  switch (msg) {
    case 13:
      callback();
      break;
    case 20:
      host->DiagString(1, "one");
      host->DiagString(1, "two");
      break;
    case 21:
      *cell = static_cast<std::int32_t>(args[0]);
      return static_cast<std::int32_t>(args[1]);
    case 22:
      callback();
      callback();
      break;
    case 23:
      // Passes the same first argument on to message 13, so the callback runs when the posted
      // message is delivered, not here.
      host->PostToolMessage(CLASS_MESSAGE, ID_SELF, 13, 1, args);
      break;
    case 24:
      host->Write_Comm(static_cast<std::uint32_t>(args[0]),
                       reinterpret_cast<const std::uint8_t*>(args[1]),
                       static_cast<std::uint32_t>(args[2]));
      break;
    case 25:
      host->SetCommDataCallback(&OnComm);
      host->SetFatalErrorCallback(&OnFatal);
      timers.push_back(host->CreateTimerEvent(1, 3000, 0, &OnTick));
      timers.push_back(host->CreateTimerEvent(1, 40000, 0, &OnFrame));
      break;
    case 26:
      host->SetCommDataCallback(nullptr);
      host->SetFatalErrorCallback(nullptr);
      for (std::uint32_t id : timers) host->DeleteTimerEvent(id);
      // Without this a second message 26 would delete the same ids again.
      timers.clear();
      break;
    case 27:
      host->TaggedAlloc("fake", 16, 0);
      break;
    case 28: {
      const HostWord value = 0xAB;
      // Needs Init to have run, as that is what sets the record.
      const auto context = static_cast<std::uint32_t>(hostRecord[CTX_WORD]);
      host->DiagFormat(2, context, "x%X", 1, &value);
      break;
    }
    default:
      break;
  }
  return 0;
}

std::int32_t T7_CALL NotifyHandler(std::uint32_t n, std::int32_t* cell, HostWord, const HostWord*) {
  *cell = static_cast<std::int32_t>(n);
  return 0;
}

// Stops at the first refused registration and undoes nothing: if the second is refused, the atom
// handler stays registered and the broadcast one is not tried.
std::int32_t T7_CALL Init(HostWord, HostWord, HostWord, HostWord, HostWord, HostWord,
                          HostWord record, HostWord) {
  hostRecord = reinterpret_cast<const HostWord*>(record);
  if (host->RegisterHandler(CLASS_ATOM, ID_SELF, &AtomHandler, 0, 0) == 0) return -1;
  if (host->RegisterHandler(CLASS_MESSAGE, ID_SELF, &MsgHandler, 0, 0) == 0) return -1;
  if (host->RegisterHandler(CLASS_MESSAGE, ID_BROADCAST, &NotifyHandler, 0, 0) == 0) return -1;
  return 0;
}

std::int32_t T7_CALL End(HostWord) {
  return 1;
}

}  // namespace

const ModuleEntryPoints& FakeModule() {
  static const ModuleEntryPoints module = {&Load,        &Unload,     &Init,          &End,
                                           &AtomHandler, &MsgHandler, &NotifyHandler, &Callbacks};
  return module;
}

const ModuleEntryPoints& FakeModuleWithoutNames() {
  static const ModuleEntryPoints module = {&Load,        &Unload,     &Init,          &End,
                                           &AtomHandler, &MsgHandler, &NotifyHandler, nullptr};
  return module;
}

}  // namespace t7::testhost::fake
