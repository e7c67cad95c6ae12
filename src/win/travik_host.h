// travik_host.h: the module's host services on Windows: each operation calls the TRAVIK.DLL
// import of the same name (travik.h), GetTickCount calls the operating system.
#pragma once

#include "host/host_services.h"

namespace t7::win {

// TravikHost: holds no state; one instance serves the module from load to unload.
class TravikHost final : public HostServices {
 public:
  // Being constexpr lets a static instance be set up at compile time, with no constructor to run
  // before its first use.
  constexpr TravikHost() = default;

  // zero1 and zero2 are passed on as given, not forced to zero.
  std::int32_t RegisterHandler(std::uint32_t cls, std::uint32_t toolId, ToolHandler handler,
                               HostWord zero1, HostWord zero2) override;
  std::int32_t UnregisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                 ToolHandler handler) override;
  // args points to argc words; at most MAX_VARIADIC_WORDS of them are sent and the count is cut to
  // match. Null args sends zeros.
  std::int32_t SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                               std::int32_t* cell, std::uint32_t argc,
                               const HostWord* args) override;
  // Same limits on argc and args as SendToolMessage.
  std::int32_t PostToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                               std::uint32_t argc, const HostWord* args) override;
  void SetCommDataCallback(CommDataCallback callback) override;
  void SetFatalErrorCallback(FatalErrorCallback callback) override;
  std::uint32_t Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                           std::uint32_t count) override;
  void Flush_Comm(std::uint32_t handle, std::uint32_t zero) override;
  std::uint32_t CreateTimerEvent(std::uint32_t one, std::uint32_t periodMs, HostWord context,
                                 TimerCallback callback) override;
  void DeleteTimerEvent(std::uint32_t timerId) override;
  void* IDB_Get(std::uint32_t one, std::uint32_t recordId, void* buffer, std::uint32_t* lengthCell,
                std::uint32_t zero) override;
  void* TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t zero) override;
  std::int32_t TaggedFree(const char* tag, void* block) override;
  void DiagString(std::uint32_t cls, const char* text) override;
  void DiagEvent(std::uint32_t code, const void* block, std::uint32_t length) override;
  void DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                  const void* detail, std::uint32_t detailLength) override;
  // argc limits how many words are copied from args but is not itself passed to TRAVIK.DLL, so
  // format alone tells the callee how many to read.
  void DiagFormat(std::uint32_t two, std::uint32_t context, const char* format, std::uint32_t argc,
                  const HostWord* args) override;
  // The one operation that bypasses TRAVIK.DLL. The test host still controls it by replacing the
  // module's import of GetTickCount, so a script's clock answers here too.
  std::uint32_t GetTickCount() override;
};

}  // namespace t7::win
