// How the double writes each host call into its trace line.
#include "testhost/trace_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testhost/host_double.h"

namespace t7::testhost {
namespace {

// text is a std::string so that a case can hold a NUL in its middle, given by an explicit length.
TEST(TraceFormat, TextEscapes) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  // Control characters without a short escape, 0x7f and the bytes from 0x80 up take \x and two
  // lowercase digits. Where char is signed those high bytes are negative, and they must still
  // print as two digits, \xff for example.
  const Case cases[] = {
      {"plain text ~", "\"plain text ~\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x1f\x7f\x80\xff", 5), "\"\\x00\\x1f\\x7f\\x80\\xff\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatText(c.text), c.quoted) << c.quoted;
}

// A null address gives the empty form even with a length of 4, so nothing is read through it.
TEST(TraceFormat, HexIsLowercaseAndEmptyForNothing) {
  const std::uint8_t bytes[] = {0x00, 0x5A, 0xAB, 0xFF};
  EXPECT_EQ(FormatHex(bytes, sizeof bytes), "hex:005aabff");
  EXPECT_EQ(FormatHex(bytes, 0), "hex:");
  EXPECT_EQ(FormatHex(nullptr, 4), "hex:");
}

// The text ends at whichever comes first, the NUL or the limit. A null pointer prints as null
// without quotes, which keeps it apart from a text that reads "null".
TEST(TraceFormat, CTextStopsAtNulOrLimit) {
  EXPECT_EQ(FormatCText("ab\0cd", 100), "\"ab\"");
  EXPECT_EQ(FormatCText("abcdef", 3), "\"abc\"");
  EXPECT_EQ(FormatCText(nullptr, 3), "null");
}

// Passes an address as a message argument. The cast compiles only if HostWord is wide enough to
// hold a pointer.
HostWord Word(const void* p) {
  return reinterpret_cast<HostWord>(p);
}

// Arguments are plain words, and the numbers before them decide how they print: for 1 13 1 the
// first is a text, for 4 65281 4660 it is a block whose length is the second word, and for 1 65281
// 2 both are numbers. Codes print in decimal, so 0xFF01 appears as 65281.
TEST(TraceFormat, EveryOperationsLine) {
  HostDouble host;
  const std::uint8_t frame[] = {0x5a, 0x10, 0x0d};
  const char alert[] = "Link \"down\"\n";
  const std::uint8_t token[] = {1, 2, 0};
  const HostWord alertArgs[] = {Word(alert), 1};
  const HostWord tokenArgs[] = {Word(token), 3};
  const HostWord limits[] = {119, 119};
  const HostWord formatArgs[] = {0x1F, 0xFFFFFFFF};
  std::uint32_t capacity = 0;
  // The double supplies a real function for the name; posting its pointer prints cb:sent, and
  // calling it prints a Callback line.
  const HostCallback sent = host.NamedCallback("sent");
  const HostWord postArgs[] = {Word(reinterpret_cast<const void*>(sent)), 7};

  // The call is deferred, and the lambdas capture by reference, so the arrays above must live
  // until the loop has run.
  struct Case {
    std::function<void()> call;
    const char* line;
  };
  const Case cases[] = {
      {[&] { host.RegisterHandler(2, 35, nullptr, 0, 0); }, "RegisterHandler 2 35 unknown"},
      {[&] { host.UnregisterHandler(1, 0xFF01, nullptr); }, "UnregisterHandler 1 65281 unknown"},
      {[&] { host.SendToolMessage(1, 34, 15, nullptr, 0, nullptr); }, "SendToolMessage 1 34 15"},
      {[&] { host.SendToolMessage(1, 13, 1, nullptr, 2, alertArgs); },
       "SendToolMessage 1 13 1 \"Link \\\"down\\\"\\n\" 1"},
      {[&] { host.SendToolMessage(4, 0xFF01, 0x1234, nullptr, 2, tokenArgs); },
       "SendToolMessage 4 65281 4660 hex:010200 3"},
      {[&] { host.SendToolMessage(1, 0xFF01, 2, nullptr, 2, limits); },
       "SendToolMessage 1 65281 2 119 119"},
      {[&] { host.PostToolMessage(1, 35, 13, 2, postArgs); }, "PostToolMessage 1 35 13 cb:sent 7"},
      {[&] { host.SetCommDataCallback(nullptr); }, "SetCommDataCallback none"},
      {[&] { host.SetFatalErrorCallback(nullptr); }, "SetFatalErrorCallback none"},
      {[&] { host.Write_Comm(0xFFFFFFFF, frame, 3); }, "Write_Comm 4294967295 hex:5a100d"},
      {[&] { host.Flush_Comm(1, 0); }, "Flush_Comm 1 0"},
      {[&] { host.DeleteTimerEvent(9); }, "DeleteTimerEvent 9"},
      {[&] { host.IDB_Get(1, 0x14000006, nullptr, &capacity, 0); }, "IDB_Get 1 335544326"},
      {[&] { host.TaggedFree("RemoveFromQueue", nullptr); }, "TaggedFree \"RemoveFromQueue\""},
      {[&] { host.DiagString(23, "a\tb"); }, "DiagString 23 \"a\\tb\""},
      {[&] { host.DiagEvent(27, frame, 2); }, "DiagEvent 27 hex:5a10"},
      {[&] { host.DiagDetail(2051, frame, 2, frame + 2, 1); }, "DiagDetail 2051 hex:5a10 hex:0d"},
      {[&] { host.DiagDetail(2053, nullptr, 0, frame, 3); }, "DiagDetail 2053 hex: hex:5a100d"},
      {[&] { host.DiagFormat(2, 0xFFFFFFFE, "t %X", 2, formatArgs); },
       "DiagFormat 2 4294967294 \"t %X\" 31 4294967295"},
      {[&] { host.GetTickCount(); }, "GetTickCount"},
      {[&] { sent(); }, "Callback sent"},
  };
  // One double serves all cases. TakeLines empties its list, so each comparison sees only its own
  // call, and a call that printed a second line would fail.
  for (const Case& c : cases) {
    c.call();
    EXPECT_EQ(host.TakeLines(), std::vector<std::string>{c.line}) << c.line;
  }
}

// Only the address and the signature of these two functions matter here; the test does not call
// them.
void T7_CALL SomeTimer(HostWord, HostWord) {}
std::int32_t T7_CALL SomeComm(const std::uint8_t*, std::uint32_t) {
  return 0;
}

// The same function is OnTick, OnFrameTimer or unknown depending on the periods 3000, 40000 and 5,
// because the table does not know it yet. Once it is added, its entry wins over the period: the
// last timer also has 3000 but prints as Named.
TEST(TraceFormat, CallbacksNamedByTableElseByOperation) {
  HostDouble host;
  host.CreateTimerEvent(1, 3000, 1, &SomeTimer);
  host.CreateTimerEvent(1, 40000, 0, &SomeTimer);
  host.CreateTimerEvent(1, 5, 0, &SomeTimer);
  host.SetCommDataCallback(&SomeComm);
  host.names().Add(&SomeTimer, "Named");
  host.names().Add(&SomeComm, "Other");
  host.CreateTimerEvent(1, 3000, 0, &SomeTimer);
  host.SetCommDataCallback(&SomeComm);
  // The lines are taken only after the names were added, yet the early ones keep their old labels,
  // so a label is settled when the call is made.
  EXPECT_EQ(host.TakeLines(), (std::vector<std::string>{
                                  "CreateTimerEvent 1 3000 1 OnTick",
                                  "CreateTimerEvent 1 40000 0 OnFrameTimer",
                                  "CreateTimerEvent 1 5 0 unknown",
                                  "SetCommDataCallback OnCommData",
                                  "CreateTimerEvent 1 3000 0 Named",
                                  "SetCommDataCallback Other",
                              }));
}

}  // namespace
}  // namespace t7::testhost
