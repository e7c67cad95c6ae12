// tool_entry.h: the module's face towards its host: the five exported entry points, the one
// module-wide engine they drive, and the records that the module file carries for the host.
#pragma once

#include <cstdint>

#include "host/host_services.h"
#include "link/link.h"

extern "C" {
// ToolInit: keeps the host record (the seventh value) and registers the three handlers; 0, or -1
// at the first registration that fails (earlier ones stay).
std::int32_t T7_CALL ToolInit(t7::HostWord v1, t7::HostWord v2, t7::HostWord v3, t7::HostWord v4,
                              t7::HostWord v5, t7::HostWord v6, t7::HostWord hostRecord,
                              t7::HostWord v8);
// ToolEnd: unregisters the handlers, stops the link; always 1.
std::int32_t T7_CALL ToolEnd(t7::HostWord unused);
// The handlers report through the result cell; their own results carry nothing computed.
std::int32_t T7_CALL ToolAtomHandler(std::uint32_t atom, std::int32_t* cell, t7::HostWord unused,
                                     const t7::HostWord* record);
std::int32_t T7_CALL ToolMsgHandler(std::uint32_t msg, std::int32_t* cell, t7::HostWord unused,
                                    const t7::HostWord* args);
std::int32_t T7_CALL ToolNotifyHandler(std::uint32_t notification, std::int32_t* cell,
                                       t7::HostWord unused, const t7::HostWord* unused2);
}

namespace t7 {

// LoadModule: what loading the module file does: a fresh engine whose Link record is zero,
// bound to the host's services. A second call replaces the module as a reload would.
void LoadModule(HostServices& host);
// UnloadModule: the module is gone; the host must have called ToolEnd first.
void UnloadModule();
// ModuleEngine: the loaded module's engine (null when none is loaded), read-only: hosts show its
// Status(); tests and checkers may read its record.
const Engine* ModuleEngine();
// ModuleCallbacks: the plain functions the module hands to the host (OnCommData, OnFatalError,
// OnTick, OnFrameTimer), so that a host can tell them apart.
const EngineCallbacks& ModuleCallbacks();

// Atoms, messages and notifications that the handlers act on.
inline constexpr std::uint16_t ATOM_T7_START = 0;
inline constexpr std::uint16_t ATOM_STOP = 1;
inline constexpr std::uint16_t ATOM_NOTHING = 2;
inline constexpr std::uint16_t ATOM_SEND = 3;
inline constexpr std::uint16_t ATOM_ACCEPT = 4;
inline constexpr std::uint16_t MSG_T7_START = 3;
inline constexpr std::uint16_t MSG_STOP = 4;
inline constexpr std::uint16_t MSG_RESUME = 5;
inline constexpr std::uint16_t MSG_SEND = 6;
inline constexpr std::uint16_t MSG_KEEP_CELL = 7;
inline constexpr std::uint16_t MSG_ENTER_GAME = 8;
inline constexpr std::uint16_t MSG_ANSWER_ONE = 9;
inline constexpr std::uint16_t MSG_ANSWER_ZERO = 10;
inline constexpr std::uint16_t MSG_SET_FLAGS = 11;
inline constexpr std::uint16_t MSG_CLEAR_FLAGS = 12;
inline constexpr std::uint16_t MSG_CALLBACK = 13;
inline constexpr std::uint16_t NOTIFY_LIMITS = 3;

// The module information record "QORTOOLINFO" (language US English), byte for byte.
inline constexpr std::uint32_t MODULE_INFO_SIZE = 32;
extern const std::uint8_t (&MODULE_INFO)[MODULE_INFO_SIZE];
inline constexpr const char MODULE_INFO_NAME[] = "QORTOOLINFO";

// The version record (file type DLL, US English, code page 1252).
struct VersionRecord {
  std::uint16_t fileVersion[4];
  std::uint16_t productVersion[4];
  std::uint16_t language;  // 0x0409, US English
  std::uint16_t codePage;  // 1252
  const char* fileDescription;
  const char* fileVersionText;
  const char* internalName;
  const char* productVersionText;
  const char* productName;
  const char* companyName;
  const char* legalCopyright;
};
extern const VersionRecord VERSION_RECORD;

}  // namespace t7
