// The engine's typed face: the reasons under SendData's 1 and 2, and the counts it keeps of
// frames sent and received, retransmissions and NAKs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine_test_util.h"

namespace t7test {
namespace {

using t7::SendRefusal;

class LinkCountsTest : public EngineTest {};

// Each refusal is told by its reason, and SendData gives the host 2 for every one of them.
TEST_F(LinkCountsTest, EveryRefusalHasItsReasonAndTheHostSeesTwo) {
  const Bytes one = {0x61};
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const std::uint8_t* data;
    std::uint16_t length;
    bool withOnSent;
    SendRefusal reason;
  };
  const Case cases[] = {
      {"accepted", [] {}, one.data(), 1, false, SendRefusal::kNone},
      {"link down", [&] { engine().StopLink(false); }, one.data(), 1, false,
       SendRefusal::kLinkDown},
      {"too long", [] {}, one.data(), t7::MAX_DATA_PAYLOAD + 1, false, SendRefusal::kTooLong},
      {"no block", [] {}, nullptr, 1, false, SendRefusal::kNoData},
      {"queue full", [&] { link().pendingQueue.count = t7::PENDING_MAX; }, one.data(), 1, false,
       SendRefusal::kQueueFull},
      {"callbacks full",
       [&] {
         for (std::size_t i = 0; i < t7::POSTED_CALLBACKS_MAX; ++i) {
           ASSERT_EQ(engine().SendData(one.data(), 1, Cb("cb" + std::to_string(i)), nullptr), 1);
           ASSERT_EQ(Feed(Svc(0x24, SEQ0, static_cast<std::uint8_t>(link().txSeq))), 1);
         }
       },
       one.data(), 1, true, SendRefusal::kCallbacksFull},
      {"no memory", [&] { h.config().allocOk = false; }, one.data(), 1, false,
       SendRefusal::kNoMemory},
      {"write refused", [&] { h.config().writeOk = false; }, one.data(), 1, false,
       SendRefusal::kWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool typed : {true, false}) {
      Ready();
      c.setUp();
      const t7::HostCallback onSent = c.withOnSent ? Cb("one more") : nullptr;
      if (typed) {
        EXPECT_EQ(engine().TrySendData(c.data, c.length, onSent, nullptr), c.reason);
      } else {
        EXPECT_EQ(engine().SendData(c.data, c.length, onSent, nullptr),
                  c.reason == SendRefusal::kNone ? t7::SEND_ACCEPTED : t7::SEND_REFUSED);
      }
      // Back to a link that the teardown may check and stop.
      link().pendingQueue.count = 0;
      h.config().allocOk = true;
      h.config().writeOk = true;
      engine().StopLink(false);
      engine().ForgetPostedCallbacks();
      Take();
    }
  }
}

TEST_F(LinkCountsTest, CountsWhatTheChannelTookAndTheValidFramesReceived) {
  Up();  // INIT written, the service's ACK received
  const std::vector<Bytes> data = SendN(2);
  const Bytes nakBadCrc = Svc(0x25, SEQ0, SEQ0, {t7::NAK_BAD_CRC});
  const Bytes nakUnknown = Svc(0x25, SEQ0, SEQ0, {0x09});
  ASSERT_EQ(Feed(nakBadCrc), 1);            // both DATA frames written again
  ASSERT_EQ(Feed(nakUnknown), 1);           // and again
  ASSERT_EQ(Feed(Svc(0x24, SEQ0, 16)), 1);  // the first DATA frame acknowledged
  Bytes damaged = Svc(0x24, SEQ0, SEQ0);
  damaged[1] ^= 0xFF;
  ASSERT_EQ(Feed(damaged), 1);  // not counted as received; answered by the module's NAK
  h.config().writeOk = false;
  engine().SendControl(t7::FRAME_HEARTBEAT, 0);  // refused by the channel: not counted

  const t7::LinkCounts& counts = engine().Counts();
  const Bytes ack = Svc(0x24, SEQ0, SEQ0);
  const Bytes nakSent = Mod(0x25, 17, SEQ0, {t7::NAK_BAD_CRC});
  struct Row {
    const char* what;
    std::uint64_t got;
    std::uint64_t want;
  };
  const Row rows[] = {
      {"INIT sent", counts.sent[t7::FRAME_INIT].frames, 1},
      {"INIT bytes", counts.sent[t7::FRAME_INIT].bytes, InitFrame().size()},
      {"DATA sent, first and again", counts.sent[t7::FRAME_DATA].frames, 6},
      {"DATA bytes", counts.sent[t7::FRAME_DATA].bytes, 6 * data[0].size()},
      {"NAK sent", counts.sent[t7::FRAME_NAK].frames, 1},
      {"NAK bytes", counts.sent[t7::FRAME_NAK].bytes, nakSent.size()},
      {"heartbeat refused", counts.sent[t7::FRAME_HEARTBEAT].frames, 0},
      {"retransmissions", counts.retransmissions, 4},
      {"DATA acknowledged", counts.dataAcknowledged, 1},
      {"NAKs sent: bad CRC", counts.naksSent[t7::NAK_BAD_CRC], 1},
      {"ACK received", counts.received[t7::FRAME_ACK].frames, 2},
      {"ACK bytes", counts.received[t7::FRAME_ACK].bytes, 2 * ack.size()},
      {"NAK received", counts.received[t7::FRAME_NAK].frames, 2},
      {"NAK received bytes", counts.received[t7::FRAME_NAK].bytes, 2 * nakBadCrc.size()},
      {"NAKs received: bad CRC", counts.naksReceived[t7::NAK_BAD_CRC], 1},
      {"NAKs received: unknown reason", counts.naksReceived[0x09], 1},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

// A RETURN_FRAME is counted by its type byte, as a GAME frame; a reset leaves the counts, and
// the first DATA frame after it, numbered afresh, is no retransmission.
TEST_F(LinkCountsTest, ReturnFrameCountsAsGameAndResetsKeepTheCounts) {
  Up();
  SendN(1);
  engine().EnterGame();
  ASSERT_EQ(engine().ResumeLink(), t7::RESUME_OK);
  SendN(1);
  const t7::LinkCounts& counts = engine().Counts();
  EXPECT_EQ(counts.sent[t7::FRAME_DATA].frames, 2u);
  EXPECT_EQ(counts.retransmissions, 0u);
  EXPECT_EQ(counts.sent[t7::FRAME_GAME].frames, 2u);
  EXPECT_EQ(counts.sent[t7::FRAME_GAME].bytes,
            Mod(0x28, SEQ0, SEQ0, {1}).size() + t7::RETURN_FRAME_LENGTH);
  EXPECT_EQ(counts.sent[t7::FRAME_INIT].frames, 1u);
  EXPECT_EQ(counts.received[t7::FRAME_ACK].frames, 1u);
}

}  // namespace
}  // namespace t7test
