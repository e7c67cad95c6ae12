/*
 * Passes the module's host-service calls on to the C functions imported from TRAVIK.DLL, and the
 * clock to the operating system. Calls with fixed arguments are handed over unchanged; the three
 * with a variadic target first go through TakeWords, which turns a counted array into a fixed set
 * of words, as C++ cannot spread a run-time count of arguments over a call. The leading :: in each
 * call picks the global function; without it, name lookup would stop at the method itself.
 */
#include "win/travik_host.h"

#include <windows.h>

#include "win/travik.h"

namespace t7::win {
namespace {

// The variadic words of one call: the first argc of args, the rest zero. A cdecl callee reads
// only as many as the count (or the format) says, so every call pushes the whole array.
struct Words {
  std::uint32_t count = 0;
  HostWord w[MAX_VARIADIC_WORDS] = {};
};

// With argc 2 and words 5 and 7 the result is count 2 and w = 5, 7, 0, 0, 0, 0, 0, 0; with argc 10
// the count becomes 8 and the last two words are dropped.
Words TakeWords(std::uint32_t argc, const HostWord* args) {
  Words words;
  // More than the array holds never comes from the engine; passing fewer keeps the callee
  // inside what was pushed.
  words.count = argc < MAX_VARIADIC_WORDS ? argc : MAX_VARIADIC_WORDS;
  // Null args keeps the count, so the callee reads that many zeros.
  if (args == nullptr) return words;
  for (std::uint32_t i = 0; i < words.count; ++i) words.w[i] = args[i];
  return words;
}

}  // namespace

std::int32_t TravikHost::RegisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                         ToolHandler handler, HostWord zero1, HostWord zero2) {
  return ::RegisterHandler(cls, toolId, handler, zero1, zero2);
}

std::int32_t TravikHost::UnregisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                           ToolHandler handler) {
  return ::UnregisterHandler(cls, toolId, handler);
}

std::int32_t TravikHost::SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                         std::int32_t* cell, std::uint32_t argc,
                                         const HostWord* args) {
  const Words a = TakeWords(argc, args);
  // Stops the build if the array's size changes while the argument lists written out by hand do
  // not; it covers PostToolMessage and DiagFormat too, which push the same eight.
  static_assert(MAX_VARIADIC_WORDS == 8, "the call below pushes eight words");
  return ::SendToolMessage(cls, dest, msg, cell, a.count, a.w[0], a.w[1], a.w[2], a.w[3], a.w[4],
                           a.w[5], a.w[6], a.w[7]);
}

std::int32_t TravikHost::PostToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                         std::uint32_t argc, const HostWord* args) {
  const Words a = TakeWords(argc, args);
  return ::PostToolMessage(cls, dest, msg, a.count, a.w[0], a.w[1], a.w[2], a.w[3], a.w[4], a.w[5],
                           a.w[6], a.w[7]);
}

void TravikHost::SetCommDataCallback(CommDataCallback callback) {
  ::SetCommDataCallback(callback);
}

void TravikHost::SetFatalErrorCallback(FatalErrorCallback callback) {
  ::SetFatalErrorCallback(callback);
}

std::uint32_t TravikHost::Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                                     std::uint32_t count) {
  return ::Write_Comm(handle, bytes, count);
}

void TravikHost::Flush_Comm(std::uint32_t handle, std::uint32_t zero) {
  ::Flush_Comm(handle, zero);
}

std::uint32_t TravikHost::CreateTimerEvent(std::uint32_t one, std::uint32_t periodMs,
                                           HostWord context, TimerCallback callback) {
  return ::CreateTimerEvent(one, periodMs, context, callback);
}

void TravikHost::DeleteTimerEvent(std::uint32_t timerId) {
  ::DeleteTimerEvent(timerId);
}

void* TravikHost::IDB_Get(std::uint32_t one, std::uint32_t recordId, void* buffer,
                          std::uint32_t* lengthCell, std::uint32_t zero) {
  return ::IDB_Get(one, recordId, buffer, lengthCell, zero);
}

void* TravikHost::TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t zero) {
  return ::TaggedAlloc(tag, size, zero);
}

std::int32_t TravikHost::TaggedFree(const char* tag, void* block) {
  return ::TaggedFree(tag, block);
}

void TravikHost::DiagString(std::uint32_t cls, const char* text) {
  ::DiagString(cls, text);
}

void TravikHost::DiagEvent(std::uint32_t code, const void* block, std::uint32_t length) {
  ::DiagEvent(code, block, length);
}

void TravikHost::DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                            const void* detail, std::uint32_t detailLength) {
  ::DiagDetail(code, header, headerLength, detail, detailLength);
}

void TravikHost::DiagFormat(std::uint32_t two, std::uint32_t context, const char* format,
                            std::uint32_t argc, const HostWord* args) {
  // Only the words go on: DiagFormat has no count parameter and the callee relies on the format. A
  // format that takes 3 words when argc is 2 finds a zero for the third.
  const Words a = TakeWords(argc, args);
  ::DiagFormat(two, context, format, a.w[0], a.w[1], a.w[2], a.w[3], a.w[4], a.w[5], a.w[6],
               a.w[7]);
}

// The count is in 32-bit milliseconds and wraps to 0 after about 49.7 days, so intervals have to
// be taken by unsigned subtraction.
std::uint32_t TravikHost::GetTickCount() {
  return ::GetTickCount();
}

}  // namespace t7::win
