// travik_test.h: what the test host's own TRAVIK.DLL offers beyond the host's operations: the
// scenario runner of `t7 script` with the scripted host double behind TRAVIK's operations. The
// program t7script.exe loads QORT7.QOR and hands its entry points to TravikRunScripts.
#pragma once

#include <windows.h>

#include <cstdint>

#include "host/host_services.h"

// Built into TRAVIK.DLL with T7_BUILDING_TRAVIK; imported from it otherwise.
#if defined(T7_BUILDING_TRAVIK)
#define TRAVIK_TEST_API __declspec(dllexport)
#else
#define TRAVIK_TEST_API __declspec(dllimport)
#endif

extern "C" {

using TravikToolInit = std::int32_t(T7_CALL*)(t7::HostWord, t7::HostWord, t7::HostWord,
                                              t7::HostWord, t7::HostWord, t7::HostWord,
                                              t7::HostWord hostRecord, t7::HostWord);
using TravikToolEnd = std::int32_t(T7_CALL*)(t7::HostWord);

// The five entry points of one loaded module file.
struct TravikModuleFunctions {
  TravikToolInit toolInit;
  TravikToolEnd toolEnd;
  t7::ToolHandler toolAtomHandler;
  t7::ToolHandler toolMsgHandler;
  t7::ToolHandler toolNotifyHandler;
};

// How the runner gets a freshly loaded module for each script and lets it go. load either fills
// every function or ends the process with a message: a script cannot run without its module.
struct TravikModuleLoader {
  void(T7_CALL* load)(TravikModuleFunctions* functions);
  void(T7_CALL* unload)();
};

inline constexpr int TRAVIK_MODE_RUN = 0;    // as `t7 script run`
inline constexpr int TRAVIK_MODE_TRACE = 1;  // as `t7 script trace`

// TravikRunScripts: the script files, each against a fresh module from loader, printed as
// `t7 script` prints them; the result is that program's exit status.
TRAVIK_TEST_API int T7_CALL TravikRunScripts(int mode, int count, const char* const* paths,
                                             const TravikModuleLoader* loader);

// TravikGetTickCount: the running script's GetTickCount, in the system's convention, to take
// kernel32's GetTickCount's place in the loaded module's import table.
TRAVIK_TEST_API DWORD WINAPI TravikGetTickCount();
}

namespace t7::win {

// BindHost (inside TRAVIK.DLL): every TRAVIK operation goes to host from now on; null: none.
void BindHost(HostServices* host);

}  // namespace t7::win
