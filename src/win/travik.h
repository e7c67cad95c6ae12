// travik.h: the operations of the host's support library TRAVIK.DLL that the module imports,
// as C functions. All are __cdecl (T7_CALL): the three variadic ones can be nothing else, and one
// convention for the whole library keeps the import library free of decorated names. Every
// value is 32 bits; a variadic argument is one 32-bit word (t7::HostWord).
#pragma once

#include <cstdint>

#include "host/host_services.h"

extern "C" {
std::int32_t T7_CALL RegisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                     t7::ToolHandler handler, t7::HostWord zero1,
                                     t7::HostWord zero2);
std::int32_t T7_CALL UnregisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                       t7::ToolHandler handler);
// (class, destination, message, result cell, argument count, that many words).
std::int32_t T7_CALL SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                     std::int32_t* cell, std::uint32_t argc, ...);
// (class, destination, message, argument count, that many words).
std::int32_t T7_CALL PostToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                     std::uint32_t argc, ...);
void T7_CALL SetCommDataCallback(t7::CommDataCallback callback);
void T7_CALL SetFatalErrorCallback(t7::FatalErrorCallback callback);
std::uint32_t T7_CALL Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                                 std::uint32_t count);
void T7_CALL Flush_Comm(std::uint32_t handle, std::uint32_t zero);
std::uint32_t T7_CALL CreateTimerEvent(std::uint32_t one, std::uint32_t periodMs,
                                       t7::HostWord context, t7::TimerCallback callback);
void T7_CALL DeleteTimerEvent(std::uint32_t timerId);
void* T7_CALL IDB_Get(std::uint32_t one, std::uint32_t recordId, void* buffer,
                      std::uint32_t* lengthCell, std::uint32_t zero);
void* T7_CALL TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t zero);
std::int32_t T7_CALL TaggedFree(const char* tag, void* block);
void T7_CALL DiagString(std::uint32_t cls, const char* text);
void T7_CALL DiagEvent(std::uint32_t code, const void* block, std::uint32_t length);
void T7_CALL DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                        const void* detail, std::uint32_t detailLength);
// (2, host context value, printf-style format, the words its conversions take).
void T7_CALL DiagFormat(std::uint32_t two, std::uint32_t context, const char* format, ...);
}

namespace t7::win {

// Most variadic words the module passes in one call (it passes at most two).
inline constexpr std::uint32_t MAX_VARIADIC_WORDS = 8;

}  // namespace t7::win
