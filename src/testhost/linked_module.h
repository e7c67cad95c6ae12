// linked_module.h: the entry points of the module linked into this program (t7::LoadModule and
// the exported Tool* functions), for the script runner.
#pragma once

#include "testhost/runner.h"

namespace t7::testhost {

const ModuleEntryPoints& LinkedModule();

}  // namespace t7::testhost
