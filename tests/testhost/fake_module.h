// fake_module.h: a tiny module for the runner's tests. Each message number makes a fixed set of
// host calls, so that a test states exactly which lines an event must produce.
//
//   msg 20          DiagString 1 "one", DiagString 1 "two"; cell left alone
//   msg 21 C R      cell = C, returns R
//   msg 22 CB       calls CB twice
//   msg 23 CB       PostToolMessage 1 35 13 CB
//   msg 24 H B N    Write_Comm H with the N bytes at B
//   msg 25          installs OnCommData and OnFatalError, starts a 3000 ms and a 40000 ms timer
//   msg 26          removes the comm and fatal callbacks, deletes every timer it started
//   msg 27          TaggedAlloc "fake", never freed (tests count the live blocks)
//   msg 28          DiagFormat 2 with the context word of the host record
//   msg 13 CB       calls CB
//   atom N          DiagString 1 with the len bytes of the data; cell = len; returns word6
//   notify N        cell = N
// OnCommData logs DiagEvent 1 with the chunk (low 16 bits of the count) and returns the count;
// OnFatalError logs DiagString 18 TEXT and returns 5; OnTick logs DiagString 1 "tick", OnFrameTimer
// "frame".
#pragma once

#include "testhost/runner.h"

namespace t7::testhost::fake {

const ModuleEntryPoints& FakeModule();
// The same module, but a host that cannot learn its private callbacks (callbacks is null).
const ModuleEntryPoints& FakeModuleWithoutNames();

}  // namespace t7::testhost::fake
