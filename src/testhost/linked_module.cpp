/*
 * Fills a ModuleEntryPoints record for the module linked into this program, with small wrappers
 * where the module's load, unload and callbacks functions need fitting to the record's pointer
 * types.
 */
#include "testhost/linked_module.h"

#include "module/tool_entry.h"

namespace t7::testhost {

namespace {

void Load(HostServices& host) {
  LoadModule(host);
}
void Unload() {
  UnloadModule();
}
const EngineCallbacks* Callbacks() {
  return &ModuleCallbacks();
}

}  // namespace

const ModuleEntryPoints& LinkedModule() {
  static const ModuleEntryPoints module = {
      &Load,
      &Unload,
      &ToolInit,
      &ToolEnd,
      &ToolAtomHandler,
      &ToolMsgHandler,
      &ToolNotifyHandler,
      &Callbacks,
  };
  return module;
}

}  // namespace t7::testhost
