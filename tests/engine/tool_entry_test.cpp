// The module's entry points: registration, the atom, message and notification tables with their
// result cells, message 13, and unloading.
#include "module/tool_entry.h"

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace t7test {
namespace {

using t7::HostWord;
using t7::testhost::CELL_SENTINEL;
using t7::testhost::HostDouble;

const std::string START_TRACE_ATOM = "DiagString 24 \"Executing atom T7_START\"";
const std::string START_TRACE_MSG = "DiagString 24 \"Executing msg MSG_T7_START\"";

// Each test owns a HostDouble and loads the module against it while muted, so the trace a test
// reads starts with its own calls. Init, Atom, Message and Notify pass through the exported entry
// points; Take empties the trace, and link() looks at the engine behind them. TearDown ends the
// module if the test has not, checks for leaks and only then unloads.
class ToolEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NameHandlers(host);
    host.config().db = InitRecord();
    host.SetMuted(true);
    t7::LoadModule(host);
    host.SetMuted(false);
  }
  void TearDown() override {
    if (loaded) {
      ToolEnd(0);
      EXPECT_EQ(host.LeakReport(), "");
    }
    t7::UnloadModule();
  }

  std::int32_t Init() {
    // The seventh argument is the address of hostRecord, and the module goes on reading through it
    // after Init, so the record has to live as long as the module is in use.
    return ToolInit(0, 0, 0, 0, 0, 0, reinterpret_cast<HostWord>(hostRecord), 0);
  }
  std::int32_t End() {
    // Cleared first so that TearDown does not call ToolEnd a second time; a test that uses End
    // checks LeakReport itself if it cares.
    loaded = false;
    return ToolEnd(0);
  }
  std::int32_t Atom(std::uint32_t atom, const HostWord* record) {
    // Preset so that a handler which leaves the cell alone can be told from one that writes 0.
    cell = CELL_SENTINEL;
    return ToolAtomHandler(atom, &cell, 0, record);
  }
  std::int32_t Message(std::uint32_t msg, const HostWord* args = nullptr) {
    static const HostWord none[4] = {};
    cell = CELL_SENTINEL;
    // A null args becomes four zero words, so the handler gets a readable block either way.
    return ToolMsgHandler(msg, &cell, 0, args != nullptr ? args : none);
  }
  std::int32_t Notify(std::uint32_t notification) {
    cell = CELL_SENTINEL;
    return ToolNotifyHandler(notification, &cell, 0, nullptr);
  }
  Lines Take() { return host.TakeLines(); }
  const t7::Link& link() { return t7::ModuleEngine()->link(); }
  std::optional<std::int32_t> Comm(const Bytes& bytes) {
    std::int32_t result = 0;
    if (!host.CallCommData(bytes.data(), static_cast<std::uint32_t>(bytes.size()), result)) {
      // Kept apart from the callback's own results, which include -1: here the double reported
      // that it made no call.
      return std::nullopt;
    }
    return result;
  }
  // Up: the link opened by atom 0 and brought up by the service's first ACK.
  void Up() {
    // A failed ASSERT returns from Up only; the calling test carries on with a link that is not
    // up.
    ASSERT_EQ(Init(), 0);
    const HostWord record[6] = {};
    Atom(0, record);
    // 127 is the number both directions hold after a reset, before the first data frame takes 16.
    ASSERT_EQ(Comm(Svc(0x24, 127, 127)), 1);
    ASSERT_EQ(link().linkState, t7::LINK_UP);
    Take();
  }

  HostDouble host;
  HostWord hostRecord[4] = {0, 4242, 0, 0};
  std::int32_t cell = CELL_SENTINEL;
  bool loaded = true;
};

// In registration order: the failure test expects a prefix of this list.
const Lines REGISTERED = {"RegisterHandler 2 35 ToolAtomHandler",
                          "RegisterHandler 1 35 ToolMsgHandler",
                          "RegisterHandler 1 65281 ToolNotifyHandler"};
const Lines UNREGISTERED = {"UnregisterHandler 2 35 ToolAtomHandler",
                            "UnregisterHandler 1 35 ToolMsgHandler",
                            "UnregisterHandler 1 65281 ToolNotifyHandler"};
// Expected from ToolEnd and from atom 1 even when no link was opened.
const Lines CALLBACKS_REMOVED = {"SetCommDataCallback none", "SetFatalErrorCallback none"};
// Shared by atom 0 and message 3, which differ only in the DiagString line ahead of it. The INIT
// frame is allocated and stays in flight, so a later stop or message 8 shows a FREE for it.
Lines StartLinkLines() {
  return Seq(Msg(34, 15), "Flush_Comm 1 0", "SetCommDataCallback OnCommData",
             "SetFatalErrorCallback OnFatalError", "CreateTimerEvent 1 3000 1 OnTick",
             "IDB_Get 1 335544326", Msg(34, 16), ALLOC, Written(InitFrame(), true));
}

TEST_F(ToolEntryTest, InitRegistersTheThreeHandlersAndTouchesNoLink) {
  EXPECT_EQ(Init(), 0);
  EXPECT_EQ(Take(), REGISTERED);
  EXPECT_EQ(host.registrations().size(), 3u);
}

TEST_F(ToolEntryTest, AFailedRegistrationStopsInit) {
  for (std::uint32_t failing : {1u, 2u, 3u}) {
    HostDouble other;
    NameHandlers(other);
    other.config().registerFail = failing;
    t7::LoadModule(other);
    EXPECT_EQ(ToolInit(0, 0, 0, 0, 0, 0, 0, 0), -1) << failing;
    // The refused call is traced too. With failing = 2 the trace has two lines, while only one
    // registration is held.
    EXPECT_EQ(other.TakeLines(), Lines(REGISTERED.begin(), REGISTERED.begin() + failing));
    EXPECT_EQ(other.registrations().size(), failing - 1);  // earlier ones stay
  }
  // `other` is gone after each pass, and TearDown still calls ToolEnd, so the module must be back
  // on the fixture's host.
  t7::LoadModule(host);
}

TEST_F(ToolEntryTest, EndWithoutALinkAnnouncesNothing) {
  Init();
  Take();
  EXPECT_EQ(End(), 1);
  EXPECT_EQ(Take(), Seq(UNREGISTERED, CALLBACKS_REMOVED));
  EXPECT_EQ(host.registrations().size(), 0u);
}

TEST_F(ToolEntryTest, EndStopsAnOpenLinkAndReleasesWhatAHangUpLeftQueued) {
  Up();
  // A frame accepted in a chunk that "NO CARRIER" then cut short: never delivered.
  ASSERT_EQ(Comm(Cat({Svc(0x20, 16, 127, {1, 0, 0x61}), Text("NO CARRIER")})), -1);
  EXPECT_EQ(link().receivedQueue.count, 1);
  const std::int32_t result = End();
  Take();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(host.LeakReport(), "");

  // With the link open, the stop is announced.
  t7::testhost::HostDouble again;
  NameHandlers(again);
  again.config().db = InitRecord();
  t7::LoadModule(again);
  ToolInit(0, 0, 0, 0, 0, 0, 0, 0);
  const HostWord record[6] = {};
  ToolAtomHandler(0, &cell, 0, record);
  // Drops everything from loading to the INIT frame; what follows is the trace of ToolEnd alone.
  again.TakeLines();
  EXPECT_EQ(ToolEnd(0), 1);
  // Handlers and callbacks go first, then the timer, the stop message and last the INIT frame that
  // was never acknowledged.
  EXPECT_EQ(again.TakeLines(),
            Seq(UNREGISTERED, CALLBACKS_REMOVED, TimerDeleted(1), STOPPED_MSG, FREE));
  EXPECT_EQ(again.LeakReport(), "");
  // Moves the module off `again` before that local is destroyed.
  t7::LoadModule(host);
}

TEST_F(ToolEntryTest, AtomTable) {
  struct Case {
    std::uint32_t atom;
    std::int32_t cell;
    Lines trace;
  };
  // The order matters, as the cases share one module: atom 0 comes last because it opens the link,
  // and the rows before it expect none.
  const Case cases[] = {
      {2, 0, {}},
      {4, 1, {}},
      {5, 0, {}},
      {0xFFFF, 0, {}},
      {0x10002, 0, {}},  // the low 16 bits count
      {0x10004, 1, {}},
      {3, 2, {}},  // the link is down: refused, nothing sent
      {1, 1, CALLBACKS_REMOVED},
      {0x10000, 1, Seq(START_TRACE_ATOM, StartLinkLines())},
  };
  ASSERT_EQ(Init(), 0);
  Take();
  const Bytes data = {0x61};
  // Word 1 is the data address, word 2 the length and word 5 the value the handler returns,
  // whatever the atom.
  const HostWord record[6] = {0, reinterpret_cast<HostWord>(data.data()), 1, 0, 0, 0x7777};
  for (const Case& c : cases) {
    EXPECT_EQ(Atom(c.atom, record), 0x7777) << c.atom;  // the record's sixth word
    EXPECT_EQ(cell, c.cell) << c.atom;
    EXPECT_EQ(Take(), c.trace) << c.atom;
  }
}

TEST_F(ToolEntryTest, AtomStartWithoutAChannelGivesZero) {
  Init();
  Take();
  host.config().commHandle = 0;
  const HostWord record[6] = {};
  Atom(0, record);
  EXPECT_EQ(cell, 0);
  // Without a channel the start ends after its first message: no flush, callbacks, timer or frame.
  EXPECT_EQ(Take(), Seq(START_TRACE_ATOM, Msg(34, 15)));
}

TEST_F(ToolEntryTest, AtomSendCountsTheLowSixteenBitsOfTheLength) {
  Up();
  const Bytes data = {0x61, 0x62, 0x63};
  // 0x30002 & 0xFFFF is 2, so 0x63 is not sent. Taken whole, the length would be far over the
  // 119-byte limit.
  const HostWord record[6] = {0, reinterpret_cast<HostWord>(data.data()), 0x30002, 0, 0, 5};
  EXPECT_EQ(Atom(3, record), 5);
  EXPECT_EQ(cell, 1);
  EXPECT_EQ(Take(), Seq(ALLOC, Written(Mod(0x20, 16, 127, {0x61, 0x62}))));
}

TEST_F(ToolEntryTest, MessageTable) {
  struct Case {
    std::uint32_t msg;
    std::int32_t cell;
  };
  // Link down throughout (message 6 is refused); CELL_SENTINEL: left as the host passed it.
  const Case cases[] = {{0, 0},
                        {2, 0},
                        {7, CELL_SENTINEL},
                        {9, 1},
                        {10, 0},
                        {11, CELL_SENTINEL},
                        {12, CELL_SENTINEL},
                        {13, CELL_SENTINEL},
                        {14, 0},
                        {0xFFFF, 0},
                        {0x10009, 1},
                        {0x2000A, 0},
                        {6, 2},
                        {4, 1},
                        {8, 1},
                        {3, 1},
                        {5, 1}};
  ASSERT_EQ(Init(), 0);
  Take();
  for (const Case& c : cases) {
    // The return value is 0 for every message; the outcome is in the cell.
    EXPECT_EQ(Message(c.msg), 0) << c.msg;
    EXPECT_EQ(cell, c.cell) << c.msg;
  }
}

TEST_F(ToolEntryTest, MessagesActOnTheLink) {
  struct Case {
    std::uint32_t msg;
    Lines trace;
    std::uint16_t state;
  };
  // Each row starts from the state the row before it left. Message 8 frees the INIT frame, so the
  // stop after it has nothing to free, and message 5 writes RETURN_FRAME without allocating.
  const Case cases[] = {
      {3, Seq(START_TRACE_MSG, StartLinkLines()), t7::LINK_DOWN},
      {8, Seq(FREE, Written(Mod(0x28, 127, 127, {1}), true)), t7::LINK_IN_GAME},
      {0x10004, Seq(CALLBACKS_REMOVED, TimerDeleted(1), STOPPED_MSG), t7::LINK_DOWN},
      {5,
       Seq(Msg(34, 7), Msg(34, 15), "Flush_Comm 1 0", "SetCommDataCallback OnCommData",
           "SetFatalErrorCallback OnFatalError", "CreateTimerEvent 1 3000 1 OnTick",
           Written(Bytes(t7::RETURN_FRAME, t7::RETURN_FRAME + 10), true)),
       t7::LINK_RETURNING},
  };
  ASSERT_EQ(Init(), 0);
  Take();
  for (const Case& c : cases) {
    Message(c.msg);
    EXPECT_EQ(Take(), c.trace) << c.msg;
    EXPECT_EQ(link().linkState, c.state) << c.msg;
  }
  // With this answer message 5 gives up after its first host message: no channel is flushed and no
  // timer made.
  host.config().resume = -1;
  Message(5);
  EXPECT_EQ(cell, 2);
  EXPECT_EQ(Take(), Lines{Msg(34, 7)});
}

TEST_F(ToolEntryTest, MessageSendWhileDownIsRefusedSilently) {
  Init();
  Take();
  const Bytes data = {0x61};
  // The block starts one word earlier than in an atom record: address in word 0, length in word 1.
  const HostWord args[4] = {reinterpret_cast<HostWord>(data.data()), 1, 0, 0};
  Message(6, args);
  EXPECT_EQ(cell, 2);
  EXPECT_EQ(Take(), Lines{});
}

TEST_F(ToolEntryTest, FlagMessagesUseTheLowSixteenBitsAndReachTheInitFrame) {
  Init();
  const HostWord both[4] = {0x10001, 0, 0, 0};
  const HostWord high[4] = {0x0F00, 0, 0, 0};
  Message(11, both);
  EXPECT_EQ(link().initFlags, 0x0001);
  Message(11, high);
  Message(12, both);
  // 0x0001 is gone and 0x0F00 stays; the 0x10000 in `both` never shows.
  EXPECT_EQ(link().initFlags, 0x0F00);
  EXPECT_EQ(cell, CELL_SENTINEL);
  const HostWord record[6] = {};
  Atom(0, record);
  // Stops the test before a null head is dereferenced.
  ASSERT_NE(link().inFlightQueue.head, nullptr);
  // The flags are stored low byte first: 0x0F00 becomes 0x00, 0x0F.
  EXPECT_EQ(link().inFlightQueue.head->bytes[26], 0x00);
  EXPECT_EQ(link().inFlightQueue.head->bytes[27], 0x0F);
}

TEST_F(ToolEntryTest, MessageThirteenRunsOnlyWhatTheModulePosted) {
  Up();
  const Bytes data = {0x61};
  const auto sent = reinterpret_cast<HostWord>(host.NamedCallback("sent"));
  const HostWord args[4] = {reinterpret_cast<HostWord>(data.data()), 1, sent, 0};
  Message(6, args);
  EXPECT_EQ(cell, 1);
  // The callback is posted, not run, inside message 6. No activity notice appears, since the INIT
  // frame in Up already gave one.
  EXPECT_EQ(Take(), Seq(ALLOC, Written(Mod(0x20, 16, 127, {0x61})), Posted("sent")));
  std::optional<HostDouble::Posted> posted = host.TakePosted();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->args[0], sent);  // the message carries the callback itself

  Message(13, posted->args.data());
  EXPECT_EQ(Take(), Lines{"Callback sent"});
  EXPECT_EQ(cell, CELL_SENTINEL);
  Message(13, posted->args.data());  // used up
  // A valid callback address is not enough; it must match a post still outstanding.
  const HostWord stray[4] = {reinterpret_cast<HostWord>(host.NamedCallback("stray")), 0, 0, 0};
  Message(13, stray);  // never posted
  Message(13);         // null
  EXPECT_EQ(Take(), Lines{});

  // Posted, then the module ends: the record is forgotten.
  Message(6, args);
  posted = host.TakePosted();
  ASSERT_TRUE(posted.has_value());
  // End forgets outstanding posts, so a message 13 the host delivers late finds nothing to run.
  End();
  Take();
  Message(13, posted->args.data());
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(host.LeakReport(), "");
}

TEST_F(ToolEntryTest, MessageThirteenRunsACallbackAsOftenAsItWasPosted) {
  Up();
  const Bytes data = {0x61};
  const auto sent = reinterpret_cast<HostWord>(host.NamedCallback("sent"));
  const HostWord args[4] = {reinterpret_cast<HostWord>(data.data()), 1, sent, 0};
  Message(6, args);
  Message(6, args);
  Take();
  const HostWord message[4] = {sent, 0, 0, 0};
  // Two posts, three deliveries: the third finds the count used up.
  for (int i = 0; i < 3; ++i) Message(13, message);
  EXPECT_EQ(Take(), (Lines{"Callback sent", "Callback sent"}));
}

TEST_F(ToolEntryTest, NotificationThreeAnswersTheBlockLimit) {
  struct Case {
    std::uint32_t notification;
    Lines trace;
  };
  // 119 is the longest data block SendData accepts; 0x10003 shows that only the low 16 bits select
  // the notification.
  const Case cases[] = {{3, {"SendToolMessage 1 65281 2 119 119"}},
                        {0x10003, {"SendToolMessage 1 65281 2 119 119"}},
                        {4, {}},
                        {0, {}}};
  Init();
  Take();
  for (const Case& c : cases) {
    EXPECT_EQ(Notify(c.notification), 0);
    // Unknown notifications also write 0, unlike messages such as 7, which leave the cell alone.
    EXPECT_EQ(cell, 0);
    EXPECT_EQ(Take(), c.trace) << c.notification;
  }
}

TEST_F(ToolEntryTest, DiagFormatContextIsReadAtEachCall) {
  Up();
  const Bytes odd = Svc(0x21, 127, 127);
  Comm(odd);
  // Changed after Init, with no further call to announce it: the second line must show 99, so a
  // copy taken at Init would fail.
  hostRecord[1] = 99;
  Comm(odd);
  Lines formats;
  for (const std::string& l : Take()) {
    // rfind with position 0 is a prefix test; it drops the other lines the two frames cause.
    if (l.rfind("DiagFormat", 0) == 0) formats.push_back(l);
  }
  EXPECT_EQ(formats, (Lines{"DiagFormat 2 4242 \"Got unexpected packet type 0x%X\" 33",
                            "DiagFormat 2 99 \"Got unexpected packet type 0x%X\" 33"}));
}

TEST(ModuleRecords, InformationRecordByteForByte) {
  const Bytes expected = {0x51, 0x4F, 0x52, 0x5F, 0x4D, 0x4F, 0x44, 0x55, 0x4C, 0x45, 0x5F,
                          0x49, 0x4E, 0x46, 0x4F, 0x00, 0x01, 0x00, 0x14, 0x00, 0x00, 0x00,
                          0x02, 0x00, 0x00, 0x00, 0x51, 0x4F, 0x52, 0x54, 0x37, 0x00};
  // MODULE_INFO_SIZE is checked as well, because a size other than 32 makes the two texts differ.
  EXPECT_EQ(Hex(t7::MODULE_INFO, t7::MODULE_INFO_SIZE), Hex(expected));
  EXPECT_STREQ(t7::MODULE_INFO_NAME, "QORTOOLINFO");
}

}  // namespace
}  // namespace t7test

namespace t7test {
namespace {

TEST(ModuleRecords, VersionRecord) {
  const t7::VersionRecord& v = t7::VERSION_RECORD;
  for (int i = 0; i < 4; ++i) {
    // Only the leading part is 3. The numbers and the version texts below are separate fields, so
    // a version change must touch both.
    EXPECT_EQ(v.fileVersion[i], i == 0 ? 3 : 0) << i;
    EXPECT_EQ(v.productVersion[i], i == 0 ? 3 : 0) << i;
  }
  EXPECT_EQ(v.language, 0x0409);
  EXPECT_EQ(v.codePage, 1252);
  EXPECT_STREQ(v.fileDescription, "Protocol Tool");
  EXPECT_STREQ(v.fileVersionText, "3.00.000");
  EXPECT_STREQ(v.internalName, "QORT7");
  EXPECT_STREQ(v.productVersionText, "3.00.000");
  EXPECT_STREQ(v.productName, "Kelvora");
}

}  // namespace
}  // namespace t7test
