// The link record's queues, and ResetLink, StopLink and TerminateLink.
#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace t7test {
namespace {

using t7::FrameQueue;
using t7::QueuedFrame;

// The queues a and b belong to the test and not to the link, so the base fixture knows nothing of
// them. An element left outside any queue at the end of a test would show as a leak, which is why
// some tests finish by appending one.
class QueueTest : public EngineTest {
 protected:
  // Both queues must be emptied before the base TearDown, whose leak report would otherwise count
  // their elements.
  void TearDown() override {
    engine().ReleaseQueue(a);
    engine().ReleaseQueue(b);
    EngineTest::TearDown();
  }
  // The element belongs to the caller until it is put in a queue. The result is null when the
  // host's allocation fails.
  QueuedFrame* Make(std::uint8_t seq) {
    const Bytes f = Svc(0x20, seq, 127, {1, 2, 3});
    return engine().MakeQueuedFrame(f.data());
  }
  // Order: the seq bytes from head to tail, checked against the prev links and the count.
  std::vector<int> Order(const FrameQueue& q) {
    std::vector<int> seqs;
    const QueuedFrame* prev = nullptr;
    for (const QueuedFrame* e = q.head; e != nullptr; e = e->next) {
      EXPECT_EQ(e->prev, prev);
      seqs.push_back(e->bytes[5]);
      prev = e;
    }
    // After the walk prev is the last element visited, or null for an empty queue, so this one
    // check covers both cases of tail.
    EXPECT_EQ(q.tail, prev);
    EXPECT_EQ(q.count, seqs.size());
    EXPECT_EQ(q.head == nullptr, q.count == 0);
    return seqs;
  }
  std::vector<QueuedFrame*> Fill(FrameQueue& q, std::initializer_list<int> seqs) {
    std::vector<QueuedFrame*> elements;
    for (int s : seqs) {
      elements.push_back(Make(static_cast<std::uint8_t>(s)));
      EXPECT_EQ(engine().AppendToQueue(q, elements.back()), 1);
    }
    // Dropping the allocation lines here lets the next Take in a test show only what the test
    // itself caused. The returned pointers hold until the elements are released.
    Take();
    return elements;
  }
  FrameQueue a{};
  FrameQueue b{};
};

// The copy's length is the whole frame, 12 bytes for a payload of three, with start, CRC and end
// bytes included.
TEST_F(QueueTest, MakeQueuedFrameCopiesTheWholeFrameWithoutLinksOrCallbacks) {
  const Bytes f = Svc(0x20, 16, 127, {1, 2, 3});
  QueuedFrame* e = engine().MakeQueuedFrame(f.data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Take(), Lines{ALLOC});
  EXPECT_EQ(e->length, f.size());
  EXPECT_EQ(Hex(e->bytes, e->length), Hex(f));
  EXPECT_EQ(e->next, nullptr);
  EXPECT_EQ(e->prev, nullptr);
  EXPECT_EQ(e->onSent, nullptr);
  EXPECT_EQ(e->onAcked, nullptr);
  engine().AppendToQueue(a, e);
}

// The allocation is still attempted, so its trace line appears even though the result is null.
TEST_F(QueueTest, MakeQueuedFrameWithoutMemoryGivesNone) {
  h.config().allocOk = false;
  EXPECT_EQ(Make(16), nullptr);
  EXPECT_EQ(Take(), Lines{ALLOC});
}

TEST_F(QueueTest, AppendKeepsOrderAndLinks) {
  Fill(a, {16, 17, 18});
  EXPECT_EQ(Order(a), (std::vector<int>{16, 17, 18}));
}

// Head, middle and tail each take a different path through the link updates, and Order checks the
// neighbours' next and prev links after each removal.
TEST_F(QueueTest, RemoveFromEveryPosition) {
  struct Case {
    int remove;  // index of the element removed
    std::vector<int> left;
  };
  const Case cases[] = {{0, {17, 18}}, {1, {16, 18}}, {2, {16, 17}}};
  for (const Case& c : cases) {
    std::vector<QueuedFrame*> e = Fill(a, {16, 17, 18});
    QueuedFrame* removed = e[static_cast<std::size_t>(c.remove)];
    // Passing false only unlinks the element and clears its links; the caller owns it again and
    // must queue or release it.
    EXPECT_EQ(engine().RemoveFromQueue(a, removed, false), 1);
    EXPECT_EQ(removed->next, nullptr);
    EXPECT_EQ(removed->prev, nullptr);
    EXPECT_EQ(Order(a), c.left) << c.remove;
    EXPECT_EQ(Take(), Lines{});                                 // without release nothing is freed
    EXPECT_EQ(engine().RemoveFromQueue(b, removed, false), 0);  // b is empty: no change
    // The removed element needs an owner before the next case; b takes it so that ReleaseQueue can
    // free it.
    engine().AppendToQueue(b, removed);
    engine().ReleaseQueue(a);
    engine().ReleaseQueue(b);
    Take();
  }
}

TEST_F(QueueTest, RemoveTheOnlyElementWithRelease) {
  std::vector<QueuedFrame*> e = Fill(a, {16});
  EXPECT_EQ(engine().RemoveFromQueue(a, e[0], true), 1);  // what TaggedFree returns
  EXPECT_EQ(Take(), Lines{FREE});
  EXPECT_EQ(a.head, nullptr);
  EXPECT_EQ(a.tail, nullptr);
  EXPECT_EQ(a.count, 0);
}

// An empty queue gives 0 before the release flag is acted on, so the caller still owns the
// element: one block stays live.
TEST_F(QueueTest, RemoveFromAnEmptyQueueReleasesNothing) {
  QueuedFrame* loose = Make(16);
  Take();
  EXPECT_EQ(engine().RemoveFromQueue(a, loose, true), 0);
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(h.host().LiveBlocks(), 1u);
  engine().AppendToQueue(a, loose);
}

// A move relinks the same element, so the trace shows neither an allocation nor a free. A null
// queue or element gives 0 and leaves both queues as they were.
TEST_F(QueueTest, MoveToQueueAppendsAtTheTargetsTail) {
  std::vector<QueuedFrame*> e = Fill(a, {16, 17});
  Fill(b, {30});
  e[0]->onSent = Cb("s");
  EXPECT_EQ(engine().MoveToQueue(&a, &b, e[0]), 1);
  EXPECT_EQ(Order(a), std::vector<int>{17});
  EXPECT_EQ(Order(b), (std::vector<int>{30, 16}));
  EXPECT_EQ(b.tail->onSent, Cb("s"));  // keeps its callbacks
  EXPECT_EQ(engine().MoveToQueue(nullptr, &b, e[1]), 0);
  EXPECT_EQ(engine().MoveToQueue(&a, nullptr, e[1]), 0);
  EXPECT_EQ(engine().MoveToQueue(&a, &b, nullptr), 0);
  EXPECT_EQ(Order(a), std::vector<int>{17});
  EXPECT_EQ(Take(), Lines{});
}

TEST_F(QueueTest, ReleaseQueueFreesEveryElementAndEmptyDoesNothing) {
  Fill(a, {16, 17, 18});
  engine().ReleaseQueue(a);
  EXPECT_EQ(Take(), Frees(3));
  EXPECT_EQ(Order(a), std::vector<int>{});
  engine().ReleaseQueue(a);
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(t7::Engine::QueueCount(a), 0);
}

// ---- ResetLink, StopLink, TerminateLink ----

class LinkTest : public EngineTest {
 protected:
  void Queue(t7::FrameQueue& q, int n) {
    for (int i = 0; i < n; ++i) {
      const Bytes f = Svc(0x20, static_cast<std::uint8_t>(16 + i), 127, {1, 2});
      engine().AppendToQueue(q, engine().MakeQueuedFrame(f.data()));
    }
  }
  // FillAll: 3 pending, 2 in flight, 1 received.
  void FillAll() {
    // These are appended to what the queues already hold, so after Open the in-flight queue has
    // three elements, the INIT frame first.
    Queue(link().pendingQueue, 3);
    Queue(link().inFlightQueue, 2);
    Queue(link().receivedQueue, 1);
    Take();
  }
  // Scramble: every field that ResetLink sets, away from its starting value.
  void Scramble() {
    t7::Link& l = link();
    l.linkState = t7::LINK_IN_GAME;
    l.heartbeatMisses = 5;
    l.nakOutstanding = 1;
    l.acksDue = 3;
    l.rxSeq = 40;
    l.txSeq = 50;
    l.rxState = t7::RX_BODY;
    l.rxCount = 9;
    l.rxRemaining = 4;
    l.lastAck = 33;
    l.responseCountdown = 17;
    l.activityDue = 12345;
    // ResetLink leaves this field alone; the reset test looks for 0x1234 afterwards.
    l.initFlags = 0x1234;
  }
  // With txSeq at 127 the next DATA frame is numbered 16. The idle value of responseCountdown is
  // -1 and not 0.
  void ExpectStartingValues() {
    const t7::Link& l = link();
    EXPECT_EQ(l.linkState, t7::LINK_DOWN);
    EXPECT_EQ(l.heartbeatMisses, 0);
    EXPECT_EQ(l.nakOutstanding, 0u);
    EXPECT_EQ(l.acksDue, 8);
    EXPECT_EQ(l.rxSeq, 127u);
    EXPECT_EQ(l.txSeq, 127u);
    EXPECT_EQ(l.rxState, t7::RX_IDLE);
    EXPECT_EQ(l.rxCount, 0);
    EXPECT_EQ(l.rxRemaining, 0);
    EXPECT_EQ(l.lastAck, 127);
    EXPECT_EQ(l.responseCountdown, -1);
    EXPECT_EQ(l.activityDue, 0u);
  }
};

// With nothing queued and no frame timer held, a reset makes no host call at all.
TEST_F(LinkTest, ResetOnAFreshModuleReleasesNothing) {
  engine().ResetLink();
  EXPECT_EQ(Take(), Lines{});
  ExpectStartingValues();
}

TEST_F(LinkTest, ResetReleasesAllThreeQueuesAndTheFrameTimerAndKeepsTheChannel) {
  Open();                            // channel 1, tick timer 1, INIT in flight
  ASSERT_EQ(Feed({0x5A, 0x00}), 1);  // a frame begun: frame timer 2
  Take();
  FillAll();
  Scramble();
  engine().ResetLink();
  // The order matters to the comparison: all seven elements are freed first, then the frame timer
  // is deleted.
  EXPECT_EQ(Take(), Seq(Frees(7), TimerDeleted(2)));  // INIT + 3 + 2 + 1
  ExpectStartingValues();
  for (const t7::FrameQueue* q :
       {&link().pendingQueue, &link().inFlightQueue, &link().receivedQueue}) {
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->tail, nullptr);
  }
  EXPECT_EQ(link().frameTimer, 0u);
  // The channel and the tick timer outlive a reset, so the link can be used again without
  // StartLink; the Ready fixture depends on this.
  EXPECT_EQ(link().commHandle, HANDLE);
  EXPECT_EQ(link().tickTimer, TICK_TIMER);
  EXPECT_EQ(link().initFlags, 0x1234);
}

// While delivering is set, ResetLink passes over the received queue. The link was never opened
// here, so there is no INIT frame and the frees are 3 pending and 2 in flight.
TEST_F(LinkTest, ResetWhileDeliveringLeavesTheReceivedQueue) {
  FillAll();
  link().delivering = 1;
  engine().ResetLink();
  EXPECT_EQ(Take(), Frees(5));
  EXPECT_EQ(link().receivedQueue.count, 1);
  EXPECT_EQ(link().delivering, 1u);
  // The flag was set by hand, so it is cleared before TearDown releases the received frame that is
  // still queued.
  link().delivering = 0;
}

TEST(StopLink, ByWhatIsHeld) {
  struct Case {
    const char* name;
    bool channel;
    bool frameTimer;
    bool notify;
    Lines expected;
  };
  // Deleting the tick timer and sending message 19 both depend on a held channel, and notify false
  // drops only the message. The frame timer and the two send queues are released in any case, so
  // the third row still deletes timer 2 and frees six elements.
  const Case cases[] = {
      {"channel, frame timer", true, true, true,
       Seq("SetCommDataCallback none", "SetFatalErrorCallback none", TimerDeleted(2),
           TimerDeleted(1), STOPPED_MSG, Frees(6))},  // 3 pending, INIT + 2 in flight
      {"channel, no notify", true, false, false,
       Seq("SetCommDataCallback none", "SetFatalErrorCallback none", TimerDeleted(1), Frees(6))},
      {"no channel", false, true, true,
       Seq("SetCommDataCallback none", "SetFatalErrorCallback none", TimerDeleted(2), Frees(6))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t7::testhost::EngineHarness fresh;  // a module of its own for each case
    fresh.config().db = InitRecord();
    t7::Engine& e = fresh.engine();
    ASSERT_EQ(e.StartLink(), 1);
    ASSERT_EQ(fresh.Comm(Bytes{0x5A}), 1);  // frame timer 2
    // ResetReceiver gives up the frame timer before the trace is cut, so a deletion in the
    // expected lines could only come from StopLink.
    if (!c.frameTimer) e.ResetReceiver();
    for (int i = 0; i < 3; ++i) {
      const Bytes f = Svc(0x20, 20, 127, {1, 2});
      e.AppendToQueue(e.link().pendingQueue, e.MakeQueuedFrame(f.data()));
    }
    for (int i = 0; i < 2; ++i) {
      const Bytes f = Svc(0x20, 20, 127, {1, 2});
      e.AppendToQueue(e.link().inFlightQueue, e.MakeQueuedFrame(f.data()));
    }
    {
      const Bytes f = Svc(0x20, 20, 127, {1, 2});
      e.AppendToQueue(e.link().receivedQueue, e.MakeQueuedFrame(f.data()));
    }
    if (!c.channel) e.link().commHandle = 0;  // the tick timer is then out of reach: drop it
    // These two values differ from those of a fresh link, so the checks below can tell that
    // StopLink sets the state to down but does not touch txSeq.
    e.link().linkState = t7::LINK_UP;
    e.link().txSeq = 40;
    fresh.TakeTrace();
    EXPECT_EQ(e.StopLink(c.notify), 1);
    EXPECT_EQ(fresh.TakeTrace(), c.expected);
    EXPECT_EQ(e.link().linkState, t7::LINK_DOWN);
    EXPECT_EQ(e.link().commHandle, 0u);
    EXPECT_EQ(e.link().frameTimer, 0u);
    EXPECT_EQ(e.link().pendingQueue.count, 0);
    EXPECT_EQ(e.link().inFlightQueue.count, 0);
    EXPECT_EQ(e.link().receivedQueue.count, 1);  // StopLink leaves received frames queued
    EXPECT_EQ(e.link().txSeq, 40u);              // and the sequence numbers
    // A second stop clears the callbacks again and does nothing more.
    e.StopLink(true);
    // The first stop cleared the channel handle, so even with notify true no second message 19
    // goes out.
    EXPECT_EQ(fresh.TakeTrace(), Seq("SetCommDataCallback none", "SetFatalErrorCallback none"));
    e.ReleaseQueue(e.link().receivedQueue);
    // Without a channel handle StopLink did not delete the tick timer, so the test does it here to
    // let the leak report come out empty.
    if (!c.channel) fresh.host().DeleteTimerEvent(TICK_TIMER);
    EXPECT_EQ(fresh.LeakReport(), "");
  }
}

// The six frees are the INIT frame, 3 pending and 2 in flight. The received frame stays queued, as
// after any StopLink, and TearDown releases it.
TEST_F(LinkTest, TerminateLogsStopsAndAlertsInThatOrder) {
  Open();
  FillAll();
  EXPECT_EQ(engine().TerminateLink("Bye now.", 1), 0);  // the alert message's result
  EXPECT_EQ(Take(), Terminated("Bye now.", TICK_TIMER, 6));
  EXPECT_EQ(link().linkState, t7::LINK_DOWN);
  EXPECT_EQ(link().commHandle, 0u);
}

// With no channel there is no timer to delete and no message 19, but the text is still logged, the
// callbacks are cleared and the alert is sent.
TEST_F(LinkTest, TerminateWithoutAChannelAnnouncesNoStop) {
  engine().TerminateLink("Gone.", 1);
  EXPECT_EQ(Take(), Terminated("Gone.", 0, 0));
}

}  // namespace
}  // namespace t7test
