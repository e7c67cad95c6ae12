// dll_main.cpp: loading QORT7.QOR binds a fresh module to the host's TRAVIK.DLL; unloading it
// with FreeLibrary lets the module go.
#include <windows.h>

#include "host/tool_entry.h"
#include "win/travik_host.h"

namespace {
constinit t7::win::TravikHost travikHost;
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The module starts no thread and wants no per-thread notices.
      DisableThreadLibraryCalls(instance);
      t7::LoadModule(travikHost);
      break;
    case DLL_PROCESS_DETACH:
      // At process exit (reserved non-null) the memory goes with the process; TRAVIK.DLL may
      // already be torn down, so the module is released only on FreeLibrary.
      if (reserved == nullptr) t7::UnloadModule();
      break;
    default:
      break;
  }
  return TRUE;
}
