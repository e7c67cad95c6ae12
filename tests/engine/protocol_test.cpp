// The whole protocol through the module's entry points: open, INIT and the service's ACK, data
// both ways with callbacks, a NAK and the retransmission, heartbeats and the countdown, leaving
// for a game and returning, faults that end the link, and unloading with nothing left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine_test_util.h"
#include "module/tool_entry.h"

namespace t7test {
namespace {

using t7::HostWord;
using t7::testhost::HostDouble;

// The steps of the one test build on each other, so sequence numbers, timer ids and queued blocks
// carry over from step to step on a single host double.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NameHandlers(host);
    host.config().db = InitRecord();
    t7::LoadModule(host);
  }
  // gtest calls this before the fixture's members are destroyed, even when an assertion ends the
  // test early, so the module is unloaded while host still exists.
  void TearDown() override { t7::UnloadModule(); }

  // Step: one thing the host or the service does, and every host call it leads to.
  void Step(const char* name, const std::function<void()>& action, const Lines& expected) {
    SCOPED_TRACE(name);
    action();
    // Taking the lines empties the host's trace, so a step is compared only with its own calls;
    // the copy in all keeps them for the totals at the end.
    const Lines got = host.TakeLines();
    all.insert(all.end(), got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
  void Comm(const Bytes& bytes, std::int32_t result = 1) {
    std::int32_t r = 0;
    // ASSERT in a void helper returns from the helper only, not from the test. Since r starts at
    // 0, an expected 1 has to come from the call.
    ASSERT_TRUE(host.CallCommData(bytes.data(), static_cast<std::uint32_t>(bytes.size()), r));
    EXPECT_EQ(r, result);
  }
  void Message(std::uint32_t msg, const HostWord* args, std::int32_t cell) {
    // The cell starts with a marker value, so passing CELL_SENTINEL as the expected cell checks
    // that the handler stored no result.
    std::int32_t c = t7::testhost::CELL_SENTINEL;
    ToolMsgHandler(msg, &c, 0, args);
    EXPECT_EQ(c, cell) << msg;
  }
  // DeliverPosted: the host delivers the module's posted messages to its message handler.
  void DeliverPosted() {
    // The queue is asked again after each delivery, so a message posted by a handler during the
    // loop is delivered too.
    while (std::optional<HostDouble::Posted> p = host.TakePosted()) {
      std::int32_t c = 0;
      ToolMsgHandler(p->msg, &c, 0, p->args.data());
    }
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(host.FireTimer("OnTick"));
  }
  std::size_t Count(const std::string& line) {
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  HostDouble host;
  HostWord hostRecord[2] = {0, 5};
  Lines all;
};

// Timer ids are part of the expected lines and follow from the order of the steps: the first open
// takes 1 for its tick timer, the six frames received before the game take 2 to 7, the return
// takes 8, the restoring frame 9 and the second open 10. Adding or removing a received frame
// shifts every later id.
TEST_F(ProtocolTest, AWholeSession) {
  const HostWord none[4] = {};
  const Bytes hi = {0x68, 0x69};
  const Bytes one = {0x31};
  const Bytes two = {0x32};
  const Bytes x = {0x78};
  const auto sent1 = reinterpret_cast<HostWord>(host.NamedCallback("sent1"));
  const auto acked1 = reinterpret_cast<HostWord>(host.NamedCallback("acked1"));
  const std::string silent = "Connection terminated: The service has stopped responding.";

  Step("load and register",
       [&] { EXPECT_EQ(ToolInit(0, 0, 0, 0, 0, 0, reinterpret_cast<HostWord>(hostRecord), 0), 0); },
       {"RegisterHandler 2 35 ToolAtomHandler", "RegisterHandler 1 35 ToolMsgHandler",
        "RegisterHandler 1 65281 ToolNotifyHandler"});

  const HostWord flags[4] = {0x0003, 0, 0, 0};
  const Bytes init = InitFrame(0x0003, 1);
  Step(
      "flags, then open: INIT goes out",
      [&] {
        // The flags come before the open because INIT carries them; this message leaves its cell
        // untouched.
        Message(11, flags, t7::testhost::CELL_SENTINEL);
        Message(3, none, 1);
      },
      Seq("DiagString 24 \"Executing msg MSG_T7_START\"", Msg(34, 15), "Flush_Comm 1 0",
          "SetCommDataCallback OnCommData", "SetFatalErrorCallback OnFatalError",
          "CreateTimerEvent 1 3000 1 OnTick", "IDB_Get 1 335544326", Msg(34, 16), ALLOC,
          Written(init, true)));

  const Bytes firstAck = Svc(0x24, 127, 127);
  Step(
      "the service's first ACK: link up, the INIT frame released", [&] { Comm(firstAck); },
      Seq(FrameTimerCreated(), TimerDeleted(2), RecvLog(firstAck), LINK_UP_MSG, FREE));

  // The first DATA is numbered 16; its acknowledgement field is 127 because no DATA has come from
  // the service yet.
  const Bytes d16 = Mod(0x20, 16, 127, hi);
  const HostWord sendHi[4] = {reinterpret_cast<HostWord>(hi.data()), 2, sent1, acked1};
  Step(
      "data out with callbacks; onSent when message 13 arrives",
      [&] {
        Message(6, sendHi, 1);
        DeliverPosted();
      },
      Seq(ALLOC, Written(d16), Posted("sent1"), "Callback sent1"));

  // The service's data acknowledges ours: DATA 16 is released.
  const Bytes s16 = Svc(0x20, 16, 16, {0x05, 0x01, 'o', 'k'});
  // The acknowledgement is handled first, so acked1 runs and our block is freed before the
  // incoming one is allocated. The payload's first two bytes are the token, low byte first: 05 01
  // gives 0x0105, and only "ok" is delivered as data.
  Step(
      "data in, acknowledging ours", [&] { Comm(s16); },
      Seq(FrameTimerCreated(), TimerDeleted(3), "Callback acked1", FREE, RecvLog(s16), ALLOC, TICK,
          Delivery(0x0105, {'o', 'k'}), FREE));

  const Bytes d17 = Mod(0x20, 17, 16, one);  // our frames now acknowledge its DATA 16
  const Bytes d18 = Mod(0x20, 18, 16, two);
  const HostWord sendOne[4] = {reinterpret_cast<HostWord>(one.data()), 1, 0, 0};
  const HostWord sendTwo[4] = {reinterpret_cast<HostWord>(two.data()), 1, 0, 0};
  Step(
      "two more blocks out",
      [&] {
        Message(6, sendOne, 1);
        Message(6, sendTwo, 1);
      },
      Seq(ALLOC, Written(d17), ALLOC, Written(d18)));

  // The NAK acknowledges 16, which is already released, so 17 and 18 are both resent from the
  // blocks still held, with no new ALLOC.
  const Bytes nak = Svc(0x25, 16, 16, {t7::NAK_BAD_CRC});
  Step(
      "the service's NAK: both go out again as they were", [&] { Comm(nak); },
      Seq(FrameTimerCreated(), TimerDeleted(4), RecvLog(nak), Written(d17), Written(d18)));

  // The heartbeat repeats the last number sent, 18, and takes none of its own.
  Step(
      "silence: a heartbeat on the fourth tick", [&] { Ticks(4); }, Written(Mod(0x26, 18, 16)));

  // One acknowledgement of 18 covers 17 as well, hence two FREE lines; neither block has
  // callbacks.
  const Bytes ack18 = Svc(0x24, 16, 18);
  Step(
      "the service acknowledges both", [&] { Comm(ack18); },
      Seq(FrameTimerCreated(), TimerDeleted(5), FREE, FREE, RecvLog(ack18)));
  // Eight ticks would show two heartbeats if the count were still running.
  Step("nothing in flight: the countdown is off", [&] { Ticks(8); }, {});

  const Bytes heartbeat = Svc(0x26, 16, 18);
  Step(
      "the service's heartbeat is answered", [&] { Comm(heartbeat); },
      Seq(FrameTimerCreated(), TimerDeleted(6), RecvLog(heartbeat), Written(Mod(0x24, 18, 16))));

  Step(
      "leave for a game", [&] { Message(8, none, 1); }, Written(Mod(0x28, 127, 127, {1}), true));

  const Bytes release = Svc(0x29, 16, 18, {1});
  // Asking to leave only writes a frame; the callbacks and tick timer 1 go when the service's
  // release arrives.
  Step(
      "the service releases the line", [&] { Comm(release); },
      Seq(FrameTimerCreated(), TimerDeleted(7), RecvLog(release), "SetCommDataCallback none",
          "SetFatalErrorCallback none", TimerDeleted(1), Msg(34, 14), Msg(65281, 33)));

  // Unlike an open, the return reads no database record and allocates nothing: it writes a fixed
  // 10-byte frame.
  Step(
      "return from the game", [&] { Message(5, none, 1); },
      Seq(Msg(34, 7), Msg(34, 15), "Flush_Comm 1 0", "SetCommDataCallback OnCommData",
          "SetFatalErrorCallback OnFatalError", "CreateTimerEvent 1 3000 1 OnTick",
          Written(Bytes(t7::RETURN_FRAME, t7::RETURN_FRAME + 10), true)));

  const Bytes restore = Svc(0x29, 127, 127, {2});
  Step(
      "the service restores the link", [&] { Comm(restore); },
      Seq(FrameTimerCreated(), TimerDeleted(9), RecvLog(restore), Msg(65281, 34)));

  // Numbering starts afresh after the return: 16 again, with 127 as the acknowledgement.
  const Bytes dx = Mod(0x20, 16, 127, x);
  const HostWord sendX[4] = {reinterpret_cast<HostWord>(x.data()), 1, 0, 0};
  // This block is never acknowledged, which is what keeps the countdown of the next step running.
  Step(
      "data out after the return", [&] { Message(6, sendX, 1); }, Seq(ALLOC, Written(dx)));

  // The service falls silent: a heartbeat every fourth tick, the last on the 40th, then the end.
  Lines countdown;
  for (int tick = 4; tick <= 40; tick += 4) Append(countdown, Written(Mod(0x26, 16, 127)));
  // Tick timer 8 dates from the return, and the one block released is the unacknowledged DATA 16.
  Append(countdown, Terminated(silent, 8, 1));
  Step(
      "the countdown runs out", [&] { Ticks(40); }, countdown);
  // Ending the link deleted the tick timer, so there is nothing left to fire.
  EXPECT_FALSE(host.FireTimer("OnTick"));

  const HostWord atom[6] = {};
  std::int32_t cell = 0;
  // The atom opens the link just as message 3 did. The flags are not sent again, yet the same INIT
  // frame is expected, so they must outlast the ended link.
  Step(
      "open again", [&] { ToolAtomHandler(0, &cell, 0, atom); },
      Seq("DiagString 24 \"Executing atom T7_START\"", Msg(34, 15), "Flush_Comm 1 0",
          "SetCommDataCallback OnCommData", "SetFatalErrorCallback OnFatalError",
          "CreateTimerEvent 1 3000 1 OnTick", "IDB_Get 1 335544326", Msg(34, 16), ALLOC,
          Written(init, true)));

  Step(
      "the comm driver fails",
      [&] {
        std::int32_t r = -7;
        ASSERT_TRUE(host.CallFatalError("Port closed", r));
      },
      Seq("DiagString 18 \"Port closed\"", Terminated("Port closed", 10, 1)));

  // The driver failure has already ended the link, so no timer deletion or FREE is expected here.
  Step("unload", [&] { EXPECT_EQ(ToolEnd(0), 1); },
       {"UnregisterHandler 2 35 ToolAtomHandler", "UnregisterHandler 1 35 ToolMsgHandler",
        "UnregisterHandler 1 65281 ToolNotifyHandler", "SetCommDataCallback none",
        "SetFatalErrorCallback none"});

  EXPECT_EQ(Count(ALLOC), Count(FREE));
  // The seven are two INIT frames, our DATA 16, 17 and 18, the DATA 16 sent after the return, and
  // the one block received. The second INIT is never acknowledged and is freed when the driver
  // fails.
  EXPECT_EQ(Count(ALLOC), 7u);
  EXPECT_EQ(host.LeakReport(), "");
}

}  // namespace
}  // namespace t7test
