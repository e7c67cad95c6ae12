// travik_exports.cpp: the exports of the test host's own TRAVIK.DLL. Each host operation goes to
// the host services bound by BindHost (the scripted host double while a script runs); with
// none bound, each answers as a host that has nothing: failure, null, no timer.
#include <cstdarg>
#include <cstdint>

#include "win/format_words.h"
#include "win/travik.h"
#include "win/travik_test.h"

namespace {

// Not owned: BindHost only stores the pointer, so the host must outlive its binding. Null before
// the first bind and again once the runner has unloaded a module.
t7::HostServices* boundHost = nullptr;

// Words: the variadic words of one call, at most MAX_VARIADIC_WORDS (all a caller may push).
struct Words {
  std::uint32_t count = 0;
  t7::HostWord w[t7::win::MAX_VARIADIC_WORDS] = {};
};

// Copies the variadic words into an array, since the host services take a count and a pointer. The
// count is cut to the array's size first: a count of 10 gives 8, and the last two words are never
// read. The list is used up here, and the caller that started it must still end it.
void TakeWords(Words& words, std::uint32_t count, va_list list) {
  words.count = count < t7::win::MAX_VARIADIC_WORDS ? count : t7::win::MAX_VARIADIC_WORDS;
  for (std::uint32_t i = 0; i < words.count; ++i) words.w[i] = va_arg(list, t7::HostWord);
}

}  // namespace

namespace t7::win {

// Replaces the earlier binding without calling either host. The runner binds before it loads a
// module and passes null after the unload, so calls made during both still reach the script's
// host.
void BindHost(HostServices* host) {
  boundHost = host;
}

}  // namespace t7::win

extern "C" {

// Declared WINAPI, unlike its __cdecl neighbours, because callers reach it through an import slot
// meant for the system's function; on 32-bit x86 another convention would upset their stack. Reads
// 0 with no host bound.
DWORD WINAPI TravikGetTickCount() {
  return boundHost != nullptr ? boundHost->GetTickCount() : 0;
}

std::int32_t T7_CALL RegisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                     t7::ToolHandler handler, t7::HostWord zero1,
                                     t7::HostWord zero2) {
  return boundHost != nullptr ? boundHost->RegisterHandler(cls, toolId, handler, zero1, zero2) : 0;
}

std::int32_t T7_CALL UnregisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                       t7::ToolHandler handler) {
  return boundHost != nullptr ? boundHost->UnregisterHandler(cls, toolId, handler) : 0;
}

// With no host bound the answer is 0 and the result cell stays unwritten.
std::int32_t T7_CALL SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                     std::int32_t* cell, std::uint32_t argc, ...) {
  Words words;
  va_list list;
  va_start(list, argc);
  TakeWords(words, argc, list);
  va_end(list);
  if (boundHost == nullptr) return 0;
  // words.count, not argc, goes on, so the host is never told of more words than the array holds.
  return boundHost->SendToolMessage(cls, dest, msg, cell, words.count, words.w);
}

// Takes its words as SendToolMessage does, but has no result cell to hand on.
std::int32_t T7_CALL PostToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                     std::uint32_t argc, ...) {
  Words words;
  va_list list;
  va_start(list, argc);
  TakeWords(words, argc, list);
  va_end(list);
  if (boundHost == nullptr) return 0;
  return boundHost->PostToolMessage(cls, dest, msg, words.count, words.w);
}

void T7_CALL SetCommDataCallback(t7::CommDataCallback callback) {
  if (boundHost != nullptr) boundHost->SetCommDataCallback(callback);
}

void T7_CALL SetFatalErrorCallback(t7::FatalErrorCallback callback) {
  if (boundHost != nullptr) boundHost->SetFatalErrorCallback(callback);
}

std::uint32_t T7_CALL Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                                 std::uint32_t count) {
  return boundHost != nullptr ? boundHost->Write_Comm(handle, bytes, count) : 0;
}

void T7_CALL Flush_Comm(std::uint32_t handle, std::uint32_t zero) {
  if (boundHost != nullptr) boundHost->Flush_Comm(handle, zero);
}

std::uint32_t T7_CALL CreateTimerEvent(std::uint32_t one, std::uint32_t periodMs,
                                       t7::HostWord context, t7::TimerCallback callback) {
  return boundHost != nullptr ? boundHost->CreateTimerEvent(one, periodMs, context, callback) : 0;
}

void T7_CALL DeleteTimerEvent(std::uint32_t timerId) {
  if (boundHost != nullptr) boundHost->DeleteTimerEvent(timerId);
}

// A null answer with no host leaves both the buffer and the length cell untouched.
void* T7_CALL IDB_Get(std::uint32_t one, std::uint32_t recordId, void* buffer,
                      std::uint32_t* lengthCell, std::uint32_t zero) {
  return boundHost != nullptr ? boundHost->IDB_Get(one, recordId, buffer, lengthCell, zero)
                              : nullptr;
}

void* T7_CALL TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t zero) {
  return boundHost != nullptr ? boundHost->TaggedAlloc(tag, size, zero) : nullptr;
}

std::int32_t T7_CALL TaggedFree(const char* tag, void* block) {
  return boundHost != nullptr ? boundHost->TaggedFree(tag, block) : 0;
}

void T7_CALL DiagString(std::uint32_t cls, const char* text) {
  if (boundHost != nullptr) boundHost->DiagString(cls, text);
}

void T7_CALL DiagEvent(std::uint32_t code, const void* block, std::uint32_t length) {
  if (boundHost != nullptr) boundHost->DiagEvent(code, block, length);
}

void T7_CALL DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                        const void* detail, std::uint32_t detailLength) {
  if (boundHost != nullptr) boundHost->DiagDetail(code, header, headerLength, detail, detailLength);
}

// No count arrives here, so FormatWordCount derives one from the format; the format must therefore
// match the words pushed, or va_arg reads something the caller never passed.
void T7_CALL DiagFormat(std::uint32_t two, std::uint32_t context, const char* format, ...) {
  Words words;
  va_list list;
  va_start(list, format);
  TakeWords(words, t7::win::FormatWordCount(format), list);
  va_end(list);
  if (boundHost != nullptr) boundHost->DiagFormat(two, context, format, words.count, words.w);
}

}  // extern "C"
