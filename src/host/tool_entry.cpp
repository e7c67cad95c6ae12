#include "host/tool_entry.h"
