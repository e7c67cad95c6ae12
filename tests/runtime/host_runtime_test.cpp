// The host services of the runtime, each on its own: the comm channel behind Write_Comm, the comm
// manager on ID_COMM, timers, records, the allocator, the log and the counters.
#include "runtime/host_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "describe/describe_string.h"
#include "link/constants.h"
#include "service_double.h"

namespace t7::runtime {
namespace {

using test::Bytes;
using test::MemoryChannel;
using test::TempDir;

// What the plain callbacks below saw; reset by the fixture.
struct Seen {
  std::vector<Bytes> chunks;
  std::vector<std::string> fatal;
  std::vector<HostWord> timerContexts;
  // Zero means that OnTimer deletes nothing. Otherwise it is the timer that OnTimer deletes from
  // inside the callback.
  std::uint32_t timerToDelete = 0;
  HostServices* host = nullptr;
};
// The callbacks are plain function pointers and can capture nothing, so what they see has to go
// through a global.
Seen seen;

// Copies the bytes, so a test can compare them after the call. Each call adds its own chunk, which
// keeps the division into deliveries visible.
std::int32_t OnData(const std::uint8_t* bytes, std::uint32_t count) {
  seen.chunks.emplace_back(bytes, bytes + count);
  return 1;
}
std::int32_t OnFatal(HostWord, const char* text) {
  seen.fatal.emplace_back(text);
  return 1;
}
// Records the context first, so a run that deletes its own timer is still counted.
void OnTimer(HostWord context, HostWord) {
  seen.timerContexts.push_back(context);
  if (seen.timerToDelete != 0) seen.host->DeleteTimerEvent(seen.timerToDelete);
}

class HostRuntimeTest : public ::testing::Test {
 protected:
  HostRuntimeTest() {
    // Clears what an earlier test left behind, including timerToDelete, which would otherwise make
    // OnTimer delete a timer here.
    seen = Seen{};
    seen.host = &host;
    log.SetSink([this](const std::string& line) { lines.push_back(line); });
  }
  // Asks the comm manager one question, with no arguments. The answer is the return value; the
  // cell is only there to be passed.
  std::int32_t Comm(std::uint32_t msg) {
    std::int32_t cell = 0;
    return host.SendToolMessage(CLASS_MESSAGE, ID_COMM, msg, &cell, 0, nullptr);
  }
  bool Logged(const std::string& part) const {
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // A channel for the test, attached; it outlives the runtime, as a host's channel must.
  MemoryChannel& Attach(ChannelKind kind, std::uint32_t speed = 0) {
    channel_ = std::make_unique<MemoryChannel>(loop, kind, speed);
    host.AttachChannel(channel_.get());
    return *channel_;
  }

  SimulatedLoop loop;
  DiagLog log{loop};
  std::unique_ptr<MemoryChannel> channel_;
  // Declared after the loop, the log and the channel, so it is destroyed before them and can still
  // use them while it goes.
  HostRuntime host{loop, nullptr, log};
  std::vector<std::string> lines;
};

TEST_F(HostRuntimeTest, WriteCommTakesBytesInOrderOnTheOpenHandle) {
  MemoryChannel& channel = Attach(ChannelKind::kNetwork);
  EXPECT_TRUE(channel.started);
  const std::uint8_t first[] = {1, 2, 3};
  const std::uint8_t second[] = {4};
  // Only the low 16 bits tell whether the bytes were taken: nonzero for taken, 0 for refused. The
  // mask keeps the high half out of the comparison.
  EXPECT_NE(host.Write_Comm(COMM_HANDLE, first, 3) & LOW16_MASK, 0u);
  EXPECT_NE(host.Write_Comm(COMM_HANDLE, second, 1) & LOW16_MASK, 0u);
  EXPECT_EQ(channel.written, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(host.Counters().bytesWritten, 4u);
}

TEST_F(HostRuntimeTest, WriteCommRefusesAClosedChannelAWrongHandleAndAFullQueue) {
  MemoryChannel& channel = Attach(ChannelKind::kNetwork);
  const Bytes block(1024, 0x55);
  const auto write = [&] {
    return host.Write_Comm(COMM_HANDLE, block.data(), static_cast<std::uint32_t>(block.size())) &
           LOW16_MASK;
  };
  // A wrong handle is refused even though the channel is open and its queue empty. This is the
  // first of the refusals counted below.
  EXPECT_EQ(host.Write_Comm(COMM_HANDLE + 1, block.data(), 1) & LOW16_MASK, 0u);

  // Up to 64 KiB may wait unwritten; the write that would pass it is refused whole.
  channel.holdWrites = true;
  // 64 KiB in blocks of 1024 bytes makes 64 writes. The last of them fills the queue exactly and
  // must still be taken.
  for (std::size_t i = 0; i < WRITE_QUEUE_LIMIT / block.size(); ++i) ASSERT_NE(write(), 0u) << i;
  EXPECT_EQ(write(), 0u);
  channel.waiting = 0;  // the system took it
  EXPECT_NE(write(), 0u);

  channel.Close();
  EXPECT_EQ(write(), 0u);
  // The three refusals are the wrong handle, the full queue and the closed channel. The count is
  // read before the channel is detached, so the last write below is not part of it.
  EXPECT_EQ(host.Counters().writesRefused, 3u);

  host.AttachChannel(nullptr);
  EXPECT_EQ(write(), 0u);
}

// One question to the comm manager: the channel it is asked about, the message sent and the answer
// expected. The speed is 0 for the network cases, and what describes the case in its output.
struct CommAnswer {
  const char* what;
  ChannelKind kind;
  std::uint32_t speed;
  std::uint32_t msg;
  std::int32_t answer;
};

void PrintTo(const CommAnswer& c, std::ostream* out) {
  *out << c.what;
}

// Takes the host and its helpers from the fixture and the case from the parameter, so each answer
// is checked on a freshly built runtime.
class CommManagerTest : public HostRuntimeTest, public ::testing::WithParamInterface<CommAnswer> {};

TEST_P(CommManagerTest, AnswersOnIdComm) {
  const CommAnswer& c = GetParam();
  Attach(c.kind, c.speed);
  EXPECT_EQ(Comm(c.msg), c.answer) << c.what;
}

// Each case attaches its own channel. The last one sends a number that is not a known message and
// expects a plain 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, CommManagerTest,
    ::testing::Values(
        CommAnswer{"handle", ChannelKind::kNetwork, 0, MSG_COMM_HANDLE,
                   static_cast<std::int32_t>(COMM_HANDLE)},
        CommAnswer{"serial kind", ChannelKind::kSerial, 19200, MSG_CONNECTION_KIND,
                   CONNECTION_SERIAL},
        CommAnswer{"network kind", ChannelKind::kNetwork, 0, MSG_CONNECTION_KIND,
                   CONNECTION_NETWORK},
        CommAnswer{"serial speed", ChannelKind::kSerial, 19200, MSG_LINE_SPEED, 19200},
        CommAnswer{"channel there", ChannelKind::kNetwork, 0, MSG_RESUME_QUERY, COMM_CHANNEL_OK},
        CommAnswer{"unknown message", ChannelKind::kNetwork, 0, 99, 0}),
    test::ByWhat());

TEST_F(HostRuntimeTest, WithoutAChannelOrAfterItsEndThereIsNoHandle) {
  EXPECT_EQ(Comm(MSG_COMM_HANDLE), 0);
  EXPECT_EQ(Comm(MSG_RESUME_QUERY), COMM_CHANNEL_GONE);
  MemoryChannel& channel = Attach(ChannelKind::kNetwork);
  channel.End(TEXT_REMOTE_CLOSED);
  // Lets whatever the channel's end has put on the loop run before the questions are asked again.
  loop.Run();
  EXPECT_EQ(Comm(MSG_COMM_HANDLE), 0);
  EXPECT_EQ(Comm(MSG_RESUME_QUERY), COMM_CHANNEL_GONE);
}

// Two bytes come before a callback is installed, three while it is there and one after it is
// removed. All 6 count as read, and 2 + 1 = 3 as dropped. The early bytes are not kept for a later
// callback, so the only chunk is {3, 4, 5}.
TEST_F(HostRuntimeTest, ReceivedBytesReachTheInstalledCallbackAndAreDroppedWithoutOne) {
  MemoryChannel& channel = Attach(ChannelKind::kNetwork);
  channel.Receive({1, 2});
  host.SetCommDataCallback(&OnData);
  channel.Receive({3, 4, 5});
  host.SetCommDataCallback(nullptr);
  channel.Receive({6});
  EXPECT_EQ(seen.chunks, (std::vector<Bytes>{{3, 4, 5}}));
  EXPECT_EQ(host.Counters().bytesRead, 6u);
  EXPECT_EQ(host.Counters().inputDropped, 3u);
}

TEST_F(HostRuntimeTest, LineReleasedHoldsInputUntilTheModuleTakesTheChannelAgain) {
  MemoryChannel& channel = Attach(ChannelKind::kNetwork);
  host.SetCommDataCallback(&OnData);
  EXPECT_EQ(Comm(MSG_COMM_RELEASED), 1);
  EXPECT_TRUE(host.LineReleased());
  channel.Receive({7, 8});
  // Running the loop here shows that the input is really held, and not merely waiting for its
  // turn.
  loop.Run();
  EXPECT_TRUE(seen.chunks.empty());
  EXPECT_EQ(Comm(MSG_RESUME_QUERY), COMM_CHANNEL_OK);
  EXPECT_EQ(Comm(MSG_COMM_HANDLE), static_cast<std::int32_t>(COMM_HANDLE));
  EXPECT_FALSE(host.LineReleased());
  // The held bytes are looked for only after another run of the loop, and they arrive as the one
  // chunk in which they came.
  loop.Run();
  EXPECT_EQ(seen.chunks, (std::vector<Bytes>{{7, 8}}));
}

TEST_F(HostRuntimeTest, FlushCommDropsHeldInput) {
  MemoryChannel& channel = Attach(ChannelKind::kNetwork);
  host.SetCommDataCallback(&OnData);
  Comm(MSG_COMM_RELEASED);
  channel.Receive({7, 8});
  Comm(MSG_COMM_HANDLE);
  // The flush falls between taking the channel back and running the loop. Without it the two bytes
  // would reach the callback, as in the test before.
  host.Flush_Comm(COMM_HANDLE, 0);
  loop.Run();
  EXPECT_TRUE(seen.chunks.empty());
}

TEST_F(HostRuntimeTest, TheChannelsEndReachesTheFatalErrorCallbackOnceWithItsText) {
  MemoryChannel& channel = Attach(ChannelKind::kNetwork);
  host.SetFatalErrorCallback(&OnFatal);
  channel.End("Connection reset by peer");
  // A second end with another text must change nothing: the callback runs once, and with the first
  // text.
  channel.End(TEXT_REMOTE_CLOSED);
  EXPECT_TRUE(seen.fatal.empty());  // never inside the call that found the end
  loop.Run();
  EXPECT_EQ(seen.fatal, (std::vector<std::string>{"Connection reset by peer"}));
  EXPECT_TRUE(Logged("ended: Connection reset by peer"));
}

TEST_F(HostRuntimeTest, TimersRunPeriodicallyWithTheirContext) {
  const std::uint32_t a = host.CreateTimerEvent(1, 3000, 11, &OnTimer);
  const std::uint32_t b = host.CreateTimerEvent(1, 5000, 22, &OnTimer);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  loop.RunFor(10000);
  // The first timer is due at 3000, 6000 and 9000 and the second at 5000 and 10000, which gives
  // 11, 22, 11, 11, 22. The run at 10000 counts because RunFor includes its end.
  EXPECT_EQ(seen.timerContexts, (std::vector<HostWord>{11, 22, 11, 11, 22}));
  host.DeleteTimerEvent(a);
  host.DeleteTimerEvent(b);
  EXPECT_EQ(host.LiveTimers(), 0u);
  // A period of 0 or a missing callback yields 0, which is no timer's id, so the caller can tell
  // that nothing was started.
  EXPECT_EQ(host.CreateTimerEvent(1, 0, 0, &OnTimer), 0u);
  EXPECT_EQ(host.CreateTimerEvent(1, 100, 0, nullptr), 0u);
}

TEST_F(HostRuntimeTest, ATimerDeletedInsideItsOwnCallbackRunsNoMore) {
  seen.timerToDelete = host.CreateTimerEvent(1, 3000, 5, &OnTimer);
  // Ten periods pass, yet the context is recorded once, because the first run deletes the timer.
  loop.RunFor(30000);
  EXPECT_EQ(seen.timerContexts, (std::vector<HostWord>{5}));
  EXPECT_EQ(host.LiveTimers(), 0u);
  host.DeleteTimerEvent(seen.timerToDelete);  // already gone
  host.DeleteTimerEvent(12345);
}

// Only the difference is compared, so the test does not depend on where the tick count starts.
TEST_F(HostRuntimeTest, GetTickCountIsTheLoopsClock) {
  const std::uint32_t before = host.GetTickCount();
  loop.RunFor(1234);
  EXPECT_EQ(host.GetTickCount() - before, 1234u);
}

TEST(HostRuntimeRecordsTest, IdbGetCopiesAtMostTheCapacityAndTellsTheFullLength) {
  // Declared before the database, so the directory is removed only after the database inside it
  // has been closed.
  TempDir dir;
  std::string error;
  auto db = RecordDatabase::Open(dir.File("t.db"), &error);
  ASSERT_TRUE(db) << error;
  ASSERT_TRUE(db->Set(1, {1, 2, 3}, &error));
  ASSERT_TRUE(db->Set(2, Bytes(10, 9), &error));
  SimulatedLoop loop;
  DiagLog log(loop);
  HostRuntime host(loop, db.get(), log);

  std::uint8_t buffer[8] = {};
  std::uint32_t length = 6;  // capacity, of which the last two bytes must stay untouched
  EXPECT_EQ(host.IDB_Get(1, 1, buffer, &length, 0), buffer);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
  // The length goes both ways: the capacity on the way in, the record's full length on the way
  // out. It must therefore be set again before every call.
  length = 6;
  EXPECT_EQ(host.IDB_Get(1, 2, buffer, &length, 0), buffer);
  EXPECT_EQ(length, 10u);
  // Of the record's ten bytes, six fit the capacity and are copied. The last two bytes of the
  // buffer keep their zeros, although the reported length is 10.
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{9, 9, 9, 9, 9, 9, 0, 0}));
  length = 6;
  // A record that does not exist gives a null pointer, and so does a runtime without a database,
  // as the end of this test shows.
  EXPECT_EQ(host.IDB_Get(1, 3, buffer, &length, 0), nullptr);

  HostRuntime without(loop, nullptr, log);
  EXPECT_EQ(without.IDB_Get(1, 1, buffer, &length, 0), nullptr);
}

TEST_F(HostRuntimeTest, AllocatorCountsLiveBlocksByTheirAllocationTag) {
  void* a = host.TaggedAlloc("t7n001", 40, 0);
  void* b = host.TaggedAlloc("t7n001", 60, 0);
  void* c = host.TaggedAlloc("other", 8, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(host.Allocator().LiveByTag(),
            (std::map<std::string, std::size_t>{{"other", 1}, {"t7n001", 2}}));
  // The tag given when freeing differs from the one given when allocating. Blocks are found by
  // their address and counted under their allocation tag.
  EXPECT_EQ(host.TaggedFree("RemoveFromQueue", a), 1);
  EXPECT_EQ(host.TaggedFree("RemoveFromQueue", a), 0);  // twice: refused, heap intact
  int local = 0;
  EXPECT_EQ(host.TaggedFree("RemoveFromQueue", &local), 0);
  // The two bad frees are the second one of the same block and the one of a local variable's
  // address. Neither changes the counts of live blocks.
  EXPECT_EQ(host.Allocator().BadFrees(), 2u);
  // One line per tag, in the order of the tags. Only the 60-byte block is left under t7n001, since
  // the 40-byte one was freed.
  EXPECT_EQ(host.Allocator().LeakReport(),
            "1 block (8 bytes) live with tag other\n1 block (60 bytes) live with tag t7n001\n");
  host.TaggedFree("x", b);
  host.TaggedFree("x", c);
  EXPECT_EQ(host.Allocator().LeakReport(), "");
  // A request for zero bytes gets a null pointer and leaves no block to free.
  EXPECT_EQ(host.TaggedAlloc("t7n001", 0, 0), nullptr);
}

TEST(HostRuntimeExitTest, BlocksStillLiveAtExitAreReportedAsAWarning) {
  SimulatedLoop loop;
  DiagLog log(loop);
  std::vector<std::string> lines;
  log.SetSink([&](const std::string& line) { lines.push_back(line); });
  {
    HostRuntime host(loop, nullptr, log);
    // Left unfreed on purpose. The runtime goes at the end of this scope, while the log and its
    // sink still stand to take the warning.
    host.TaggedAlloc("t7n001", 16, 0);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HOST warning at exit: 1 block (16 bytes) live with tag t7n001"),
            std::string::npos);
}

TEST_F(HostRuntimeTest, FramesAreLoggedWithASummaryBesideTheirHex) {
  // The module logs a frame without its final byte; a long one as a header and a detail block.
  const Bytes frame = test::ModuleFrame(FRAME_DATA, 16, 127, {0x61, 0x62, 0x63});
  // The header and the detail are two pieces of the same frame, one directly after the other. The
  // log must join them again, so the expected hex runs over the whole frame less its final byte.
  host.DiagDetail(DIAG_FRAME_SENT, frame.data(), LOG_HEADER_BYTES, frame.data() + LOG_HEADER_BYTES,
                  1);
  const std::uint8_t text[] = {'O', 'K', 0x0A};
  host.DiagDetail(DIAG_MODEM_TEXT, nullptr, 0, text, 3);
  host.DiagString(DIAG_TERMINATION, "Connection lost");
  const HostWord args[] = {0x2A};
  host.DiagFormat(2, 7, "Got unexpected packet type 0x%X", 1, args);
  ASSERT_EQ(lines.size(), 4u);
  // The token is the first two payload bytes read with the low byte first: 0x61, 0x62 gives
  // 0x6261.
  EXPECT_EQ(lines[0].substr(lines[0].find("DIAG")),
            "DIAG_FRAME_SENT DATA seq=16 ack=127 len=6 payload=3 token=0x6261 | " +
                describe::Hex(frame.data(), frame.size() - 1));
  // The line feed is written as an escape, so a modem's text cannot break the log entry into two
  // lines.
  EXPECT_EQ(lines[1].substr(lines[1].find("DIAG")), "DIAG_MODEM_TEXT \"OK\\x0A\"");
  EXPECT_EQ(lines[2].substr(lines[2].find("DIAG")), "DIAG_TERMINATION Connection lost");
  EXPECT_NE(lines[3].find("Got unexpected packet type 0x2A"), std::string::npos);
  // The loop has not been run, so its simulated clock still stands at zero and the time column
  // shows 0.000.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" DIAG")), "     0.000");
}

TEST(DiagLogTest, EntriesThatNothingReceivesStillCountAndLaterOnesAreWritten) {
  SimulatedLoop loop;
  DiagLog log(loop);
  HostRuntime host(loop, nullptr, log);
  const Bytes frame = test::ModuleFrame(FRAME_NAK, 127, 127, {NAK_BAD_CRC});
  const auto logged = static_cast<std::uint32_t>(frame.size() - 1);  // less its final byte
  // No file, no standard error, no sink: nothing is formatted, yet the counters count.
  host.DiagDetail(DIAG_FRAME_RECEIVED, frame.data(), logged, nullptr, 0);
  host.DiagDetail(DIAG_BAD_CRC, frame.data(), logged, nullptr, 0);
  host.DiagString(DIAG_NOTE, "unheard");
  EXPECT_EQ(log.Entries(), 3u);
  EXPECT_EQ(host.Counters().crcFailures, 1u);
  // Frames are the engine's to count: a logged one adds nothing here.
  EXPECT_EQ(host.Counters().receivedTotal.frames, 0u);
  // The logged frame is a NAK with a reason, yet it is not counted by reason either.
  EXPECT_TRUE(host.Counters().naksReceived.empty());

  std::vector<std::string> lines;
  log.SetSink([&](const std::string& line) { lines.push_back(line); });
  host.DiagString(DIAG_NOTE, "heard");
  EXPECT_EQ(log.Entries(), 4u);
  // The sink gets only the entry made after it was set. The three earlier ones were counted but
  // are not played back.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DIAG_NOTE heard"), std::string::npos);
}

// The engine's counts go into the maps by type and reason, only where nonzero, and the totals
// add up over every module loaded.
TEST(LinkCountersTest, TakesTheEnginesCountsByTypeAndReason) {
  // The braces set every entry to zero, so only the types and reasons filled in below carry
  // counts. Each pair is frames, then bytes.
  LinkCounts first{};
  first.sent[FRAME_INIT] = {1, 73};
  first.sent[FRAME_DATA] = {7, 77};
  first.received[FRAME_NAK] = {1, 10};
  first.retransmissions = 2;
  first.naksSent[NAK_BAD_CRC] = 1;
  first.naksReceived[NAK_OUT_OF_SEQUENCE] = 1;
  LinkCounts second{};
  second.sent[FRAME_DATA] = {1, 11};
  second.sent[FRAME_GAME] = {1, 10};
  second.naksReceived[0x09] = 2;  // a reason the module does not know is kept as it came
  LinkCounters counters;
  counters.AddEngineCounts(first);
  counters.AddEngineCounts(second);
  // The three types are INIT, DATA and GAME. DATA appears in both sets of counts but has one
  // entry, which sums them: 7 + 1 = 8 frames and 77 + 11 = 88 bytes.
  EXPECT_EQ(counters.sent.size(), 3u);
  EXPECT_EQ(counters.sent.at(FRAME_DATA).frames, 8u);
  EXPECT_EQ(counters.sent.at(FRAME_DATA).bytes, 88u);
  EXPECT_EQ(counters.sent.at(FRAME_GAME).frames, 1u);
  // Over all types that is 1 + 7 + 1 + 1 = 10 frames and 73 + 77 + 11 + 10 = 171 bytes.
  EXPECT_EQ(counters.sentTotal.frames, 10u);
  EXPECT_EQ(counters.sentTotal.bytes, 171u);
  EXPECT_EQ(counters.received.size(), 1u);
  EXPECT_EQ(counters.receivedTotal.bytes, 10u);
  EXPECT_EQ(counters.retransmissions, 2u);
  // Comparing the whole map also shows that reasons with a count of zero get no entry.
  EXPECT_EQ(counters.naksSent, (std::map<std::uint8_t, std::uint64_t>{{NAK_BAD_CRC, 1}}));
  EXPECT_EQ(counters.naksReceived,
            (std::map<std::uint8_t, std::uint64_t>{{NAK_OUT_OF_SEQUENCE, 1}, {0x09, 2}}));
}

TEST(LinkCountersTest, CountsWhatTheModuleLogs) {
  LinkCounters counters;
  counters.NoteEvent(DIAG_FRAME_RECEIVED);  // the engine counts its frames itself
  counters.NoteEvent(DIAG_BAD_CRC);
  counters.NoteEvent(DIAG_MODEM_TEXT);
  counters.NoteEvent(DIAG_MODEM_TEXT);
  counters.NoteEvent(DIAG_REFLECTION);
  // The received frame noted above leaves no entry, while the other events each raise their own
  // counter.
  EXPECT_TRUE(counters.received.empty());
  EXPECT_EQ(counters.crcFailures, 1u);
  EXPECT_EQ(counters.modemTextLines, 2u);
  EXPECT_EQ(counters.reflections, 1u);
}

}  // namespace
}  // namespace t7::runtime
