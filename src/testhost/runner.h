// runner.h: performs scenario scripts against the module through the host double.
//
// The runner never calls the module's entry points by name: it drives whatever module the
// ModuleEntryPoints describe. The Linux program fills them from the module linked into it
// (linked_module.h); a host that loads the module file fills them from the file's exports.
//
// Each script file gets a fresh double and a freshly loaded module: load, the script's items,
// unload. ToolEnd is not implied; a script that wants it says "end".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_services.h"
#include "link/link.h"
#include "testhost/host_double.h"
#include "testhost/script.h"

namespace t7::testhost {

using ToolInitFunction = std::int32_t(T7_CALL*)(HostWord, HostWord, HostWord, HostWord, HostWord,
                                                HostWord, HostWord hostRecord, HostWord);
using ToolEndFunction = std::int32_t(T7_CALL*)(HostWord);

// ModuleEntryPoints: how to load, unload and call one module. Every member but callbacks must
// be set.
struct ModuleEntryPoints {
  void (*load)(HostServices& host);  // a fresh module bound to host
  void (*unload)();
  ToolInitFunction toolInit;
  ToolEndFunction toolEnd;
  ToolHandler toolAtomHandler;
  ToolHandler toolMsgHandler;
  ToolHandler toolNotifyHandler;
  // The module's own callbacks after load, to name them in trace lines; null where a host cannot
  // learn them (the double then names timers by period, see host_double.h).
  const EngineCallbacks* (*callbacks)();
};

// ScriptSession: one script's double and module, loaded for the session's life.
class ScriptSession {
 public:
  explicit ScriptSession(const ModuleEntryPoints& module);
  ~ScriptSession();
  ScriptSession(const ScriptSession&) = delete;
  ScriptSession& operator=(const ScriptSession&) = delete;

  HostDouble& host() { return host_; }

  // Apply: a directive takes effect; it prints nothing. An on rule keeps a reference to the
  // item's event, so the script must outlive the session.
  void Apply(const Item& item);
  // Perform: the event, its lines recorded in the double (nested events' lines in place).
  void Perform(const Event& event);
  // Step: one item; the lines it produced (none for a directive).
  std::vector<std::string> Step(const Item& item);

 private:
  void Init();
  void Handler(ToolHandler handler, std::uint32_t number, const HostWord* data);
  void Atom(const Event& event);
  void Msg(const Event& event);
  void Comm(const Event& event);
  void Timer(const char* name);
  void Fatal(const Event& event);
  void Post();

  const ModuleEntryPoints& module_;
  HostDouble host_;
  std::vector<HostWord> hostRecord_;  // given to ToolInit; word 1 is ctx, changed in place
};

enum class ScriptMode { kTrace, kRun };

struct ScriptTotals {
  int passed = 0;
  int failed = 0;      // parse errors and mismatches
  int unreadable = 0;  // counted in failed as well
};

// RunScriptText: one script. Trace prints the script back with its trace lines to out; Run
// prints each mismatch to out. Parse errors go to err. True when the file passed.
bool RunScriptText(const ModuleEntryPoints& module, ScriptMode mode, std::string_view name,
                   std::string_view text, std::ostream& out, std::ostream& err);

// RunScriptFiles: every file in turn; Run ends with the line "N passed, N failed".
ScriptTotals RunScriptFiles(const ModuleEntryPoints& module, ScriptMode mode,
                            const std::vector<std::string>& paths, std::ostream& out,
                            std::ostream& err);

// ReadScriptFile: the whole file, or false and why not (a file beyond 4 MiB is no script).
bool ReadScriptFile(const std::string& path, std::string& text, std::string* error);

// Exit statuses: 0 every file passed, 1 a file failed, 2 a file could not be read.
inline constexpr int SCRIPT_EXIT_PASSED = 0;
inline constexpr int SCRIPT_EXIT_FAILED = 1;
inline constexpr int SCRIPT_EXIT_UNREADABLE = 2;
int ScriptExitStatus(const ScriptTotals& totals);

}  // namespace t7::testhost
