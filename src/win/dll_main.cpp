// dll_main.cpp: the module file's entry point. There are no start files: the loader calls
// DllMain itself, which binds a fresh module to the host's TRAVIK.DLL on load and lets it go on
// FreeLibrary. It calls no service of the system or the host and starts nothing.
#include <windows.h>

#include <new>

#include "module/tool_entry.h"
#include "win/travik_host.h"

namespace {
// The host's services, made in place at load and never destroyed: a static object with a
// destructor would need the C runtime's atexit, and TravikHost holds nothing to release.
alignas(t7::win::TravikHost) unsigned char travikHostStorage[sizeof(t7::win::TravikHost)];
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The host object and the engine, both made in the module's own storage.
      t7::LoadModule(*new (travikHostStorage) t7::win::TravikHost);
      break;
    case DLL_PROCESS_DETACH:
      // At process exit (reserved non-null) the memory goes with the process; TRAVIK.DLL may
      // already be torn down, so the module is released only on FreeLibrary.
      if (reserved == nullptr) t7::UnloadModule();
      break;
    default:  // thread notices: the module keeps nothing per thread
      break;
  }
  return TRUE;
}
