// t7script.exe: the Windows scenario runner. Loads QORT7.QOR as a host does (LoadLibrary, the
// entry points by ordinal), checks its two records, then runs scenario files against it exactly
// as `t7 script run` (or `trace`) does, with TRAVIK.DLL's scripted double as the host.
//
//   t7script.exe [--module PATH] check
//   t7script.exe [--module PATH] run FILE...
//   t7script.exe [--module PATH] trace FILE...
//
// Exit status: 0 passed, 1 a script or a check of the module failed, 2 usage, an unreadable
// file or a module that cannot be loaded.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win/module_file.h"
#include "win/travik_test.h"

namespace {

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr char PROGRAM[] = "t7script";
constexpr char MODULE_FILE_NAME[] = "QORT7.QOR";
constexpr char USAGE[] = "usage: t7script [--module PATH] check | run FILE... | trace FILE...";

t7::win::ModuleFile* moduleFile = nullptr;

void T7_CALL LoadForScript(TravikModuleFunctions* functions) {
  std::string error;
  if (!moduleFile->Load(*functions, &error)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
    std::exit(EXIT_USAGE);
  }
}

void T7_CALL UnloadAfterScript() {
  moduleFile->Unload();
}

constexpr TravikModuleLoader LOADER = {LoadForScript, UnloadAfterScript};

// DefaultModulePath: QORT7.QOR beside this program.
std::string DefaultModulePath() {
  char self[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, n);
  const std::size_t slash = path.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
         MODULE_FILE_NAME;
}

// CheckModule: the module loads, shows its entry points by ordinal and carries its records.
int CheckModule(t7::win::ModuleFile& module) {
  TravikModuleFunctions functions{};
  std::string error;
  if (!module.Load(functions, &error)) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
    return EXIT_USAGE;
  }
  const bool ok = t7::win::CheckModuleInfo(module.handle(), &error) &&
                  t7::win::CheckVersionRecord(module.path(), &error);
  module.Unload();
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
    return EXIT_FAILED;
  }
  return EXIT_PASSED;
}

}  // namespace

int main(int argc, char** argv) {
  // Trace lines end in "\n" alone, as on Linux.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string modulePath = DefaultModulePath();
  if (args.size() >= 2 && args[0] == "--module") {
    modulePath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || (args[0] != "check" && args[0] != "run" && args[0] != "trace") ||
      (args[0] != "check" && args.size() < 2)) {
    std::fprintf(stderr, "%s\n", USAGE);
    return EXIT_USAGE;
  }

  t7::win::ModuleFile module(modulePath);
  const int checked = CheckModule(module);
  if (checked != EXIT_PASSED || args[0] == "check") return checked;

  std::vector<const char*> files;
  for (std::size_t i = 1; i < args.size(); ++i) files.push_back(args[i].c_str());
  moduleFile = &module;
  const int mode = args[0] == "trace" ? TRAVIK_MODE_TRACE : TRAVIK_MODE_RUN;
  const int status = TravikRunScripts(mode, static_cast<int>(files.size()), files.data(), &LOADER);
  moduleFile = nullptr;
  return status;
}
