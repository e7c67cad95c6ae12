// travik_runner.cpp: `t7 script run` and `t7 script trace` inside TRAVIK.DLL, against a module
// file that the calling program loads. The double sits behind TRAVIK's own operations.
#include <iostream>
#include <string>
#include <vector>

#include "testhost/runner.h"
#include "win/travik_test.h"

namespace {

const TravikModuleLoader* activeLoader = nullptr;

void LoadFresh(t7::HostServices& host);
void UnloadCurrent();

// The entry points of the module loaded for the running script; LoadFresh fills them in before
// the runner reads them. The module's private callbacks are unknown here: the double names them
// by what the host operation says.
t7::testhost::ModuleEntryPoints entries = {
    LoadFresh, UnloadCurrent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void LoadFresh(t7::HostServices& host) {
  // Bound first: the module may call its host while it loads.
  t7::win::BindHost(&host);
  TravikModuleFunctions functions{};
  activeLoader->load(&functions);
  entries.toolInit = functions.toolInit;
  entries.toolEnd = functions.toolEnd;
  entries.toolAtomHandler = functions.toolAtomHandler;
  entries.toolMsgHandler = functions.toolMsgHandler;
  entries.toolNotifyHandler = functions.toolNotifyHandler;
}

void UnloadCurrent() {
  activeLoader->unload();
  // Unbound last: the module may release what it holds while it unloads.
  t7::win::BindHost(nullptr);
}

}  // namespace

extern "C" int T7_CALL TravikRunScripts(int mode, int count, const char* const* paths,
                                        const TravikModuleLoader* loader) {
  activeLoader = loader;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) files.emplace_back(paths[i]);
  const t7::testhost::ScriptMode scriptMode =
      mode == TRAVIK_MODE_TRACE ? t7::testhost::ScriptMode::kTrace : t7::testhost::ScriptMode::kRun;
  const t7::testhost::ScriptTotals totals =
      t7::testhost::RunScriptFiles(entries, scriptMode, files, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  activeLoader = nullptr;
  return t7::testhost::ScriptExitStatus(totals);
}
