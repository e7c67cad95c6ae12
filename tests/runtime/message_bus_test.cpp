// The message bus: fan-out on ID_BROADCAST, one handler elsewhere, re-entry, posted order.
#include "runtime/message_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t7::runtime {
namespace {

// Two destinations other than ID_BROADCAST. The second never gets a handler, so it stands for a
// tool that is not there.
constexpr std::uint32_t SOME_TOOL = 77;
constexpr std::uint32_t OTHER_TOOL = 78;

class MessageBusTest : public ::testing::Test {
 protected:
  // A handler that records "name:msg" and answers with answer.
  HostHandler Recorder(const std::string& name, std::int32_t answer = 0) {
    // The name and the answer are captured by value, because the handler is called long after
    // Recorder has returned.
    return [this, name, answer](std::uint32_t msg, std::int32_t*, std::uint32_t, const HostWord*) {
      seen.push_back(name + ":" + std::to_string(msg));
      return answer;
    };
  }
  SimulatedLoop loop;
  // The bus keeps to the loop it is given, so the loop is declared first and destroyed last.
  MessageBus bus{loop};
  std::vector<std::string> seen;
};

// A plain handler as the module has them; it records into a global list.
std::vector<std::uint32_t> plainSeen;
// Writes the sender's cell and returns a different value, so a test can tell the two ways of
// answering apart. It writes through the pointer without looking at it, so a sender that reaches
// it must pass a cell.
std::int32_t PlainHandler(std::uint32_t msg, std::int32_t* cell, HostWord, const HostWord*) {
  plainSeen.push_back(msg);
  *cell = 5;
  return 9;
}

TEST_F(MessageBusTest, BroadcastReachesEveryHandlerOfItsClassInRegistrationOrder) {
  // The list is global and outlives the fixture, so entries from another test must go first.
  plainSeen.clear();
  bus.RegisterTool(CLASS_MESSAGE, ID_BROADCAST, Recorder("a"));
  ASSERT_EQ(bus.Register(CLASS_MESSAGE, ID_BROADCAST, &PlainHandler), 1);
  bus.RegisterTool(CLASS_MESSAGE, ID_BROADCAST, Recorder("b"));
  bus.RegisterTool(CLASS_TOKEN, ID_BROADCAST, Recorder("token"));
  std::int32_t cell = 0;
  bus.Send(CLASS_MESSAGE, ID_BROADCAST, 18, &cell, 0, nullptr);
  // Both sends go to ID_BROADCAST, but the class decides who hears them. The token handler records
  // 0x0102 as 258, and the message handlers do not see it.
  bus.Send(CLASS_TOKEN, ID_BROADCAST, 0x0102, &cell, 0, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:18", "b:18", "token:258"}));
  EXPECT_EQ(plainSeen, (std::vector<std::uint32_t>{18}));
  EXPECT_EQ(cell, 5);  // the plain handler wrote the sender's cell
}

TEST_F(MessageBusTest, OtherDestinationsTakeOneHandlerPerClassAndAnswerWithItsResult) {
  EXPECT_NE(bus.RegisterTool(CLASS_MESSAGE, SOME_TOOL, Recorder("first", 42)), 0u);
  // The place is taken, so the second handler is refused with 0 and the first stays in force, as
  // the 42 below shows. Another class for the same tool has a place of its own.
  EXPECT_EQ(bus.RegisterTool(CLASS_MESSAGE, SOME_TOOL, Recorder("second")), 0u);
  EXPECT_NE(bus.RegisterTool(CLASS_ATOM, SOME_TOOL, Recorder("atom", 7)), 0u);
  std::int32_t cell = 0;
  EXPECT_EQ(bus.Send(CLASS_MESSAGE, SOME_TOOL, 15, &cell, 0, nullptr), 42);
  EXPECT_EQ(bus.Send(CLASS_ATOM, SOME_TOOL, 0, &cell, 0, nullptr), 7);
  // With no handler there, the sender gets 0 and the message is counted as undelivered. The 0
  // alone does not show this, since a handler may answer 0 too.
  EXPECT_EQ(bus.Send(CLASS_MESSAGE, OTHER_TOOL, 1, &cell, 0, nullptr), 0);
  EXPECT_EQ(bus.Undelivered(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"first:15", "atom:0"}));
}

TEST_F(MessageBusTest, PlainHandlersUnregisterByClassToolAndFunction) {
  ASSERT_EQ(bus.Register(CLASS_MESSAGE, SOME_TOOL, &PlainHandler), 1);
  // Registering the same function again in the same place is refused and leaves the first
  // registration as it was.
  EXPECT_EQ(bus.Register(CLASS_MESSAGE, SOME_TOOL, &PlainHandler), 0);
  // The function and the tool match but the class does not, so nothing is removed.
  EXPECT_EQ(bus.Unregister(CLASS_ATOM, SOME_TOOL, &PlainHandler), 0);
  EXPECT_EQ(bus.Unregister(CLASS_MESSAGE, SOME_TOOL, &PlainHandler), 1);
  EXPECT_FALSE(bus.HasHandler(CLASS_MESSAGE, SOME_TOOL));
  // Unregistering has freed the place, so the same handler can take it again.
  EXPECT_EQ(bus.Register(CLASS_MESSAGE, SOME_TOOL, &PlainHandler), 1);
}

TEST_F(MessageBusTest, HandlersMaySendAndUnregisterDuringAFanOut) {
  // Declared before the first handler, which captures it by reference. The value is filled in once
  // the second handler is registered, before anything is sent.
  Registration second = 0;
  bus.RegisterTool(CLASS_MESSAGE, ID_BROADCAST,
                   [&](std::uint32_t msg, std::int32_t* cell, std::uint32_t, const HostWord*) {
                     seen.push_back("first:" + std::to_string(msg));
                     // Only message 3 sends again. Without this condition the nested broadcast
                     // would come back here and send without end.
                     if (msg == 3) {
                       bus.UnregisterTool(second);  // the second one is skipped from now on
                       bus.Send(CLASS_MESSAGE, ID_BROADCAST, 2, cell, 0, nullptr);
                     }
                     return 0;
                   });
  second = bus.RegisterTool(CLASS_MESSAGE, ID_BROADCAST, Recorder("second"));
  bus.RegisterTool(CLASS_MESSAGE, ID_BROADCAST, Recorder("third"));
  std::int32_t cell = 0;
  bus.Send(CLASS_MESSAGE, ID_BROADCAST, 3, &cell, 0, nullptr);
  // The nested broadcast of 2 finishes inside the first handler, so first:2 and third:2 come
  // before third:3. The outer fan-out then goes on and passes over the second handler, although it
  // was registered when that fan-out began.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:3", "first:2", "third:2", "third:3"}));
}

TEST_F(MessageBusTest, PostedMessagesArriveLaterInOrderWithCopiedArguments) {
  std::vector<HostWord> received;
  bus.RegisterTool(CLASS_MESSAGE, SOME_TOOL,
                   [&](std::uint32_t msg, std::int32_t*, std::uint32_t argc, const HostWord* args) {
                     received.push_back(msg);
                     for (std::uint32_t i = 0; i < argc; ++i) received.push_back(args[i]);
                     // Posted while 2 and 3 are already waiting, so message 4 arrives after them.
                     if (msg == 1) bus.Post(CLASS_MESSAGE, SOME_TOOL, 4, 0, nullptr);
                     return 0;
                   });
  HostWord args[] = {10, 11};
  bus.Post(CLASS_MESSAGE, SOME_TOOL, 1, 2, args);
  args[0] = 99;  // the post keeps its own copy
  bus.Post(CLASS_MESSAGE, SOME_TOOL, 2, 1, args);
  bus.Post(CLASS_MESSAGE, SOME_TOOL, 3, 0, nullptr);
  // Post only queues: no handler has been called by the time it returns.
  EXPECT_TRUE(received.empty());
  loop.Run();
  // Each message is followed by its arguments. Message 1 still brings 10 although the array held
  // 99 before delivery, and message 2, posted after the change, brings the 99.
  EXPECT_EQ(received, (std::vector<HostWord>{1, 10, 11, 2, 99, 3, 4}));
}

TEST(MessageBusLifetimeTest, PostsOutstandingWhenTheBusGoesAreDropped) {
  SimulatedLoop loop;
  {
    MessageBus bus(loop);
    // The post waits on the loop, which outlives the bus, so its turn comes only after the bus has
    // been destroyed.
    bus.Post(CLASS_MESSAGE, SOME_TOOL, 1, 0, nullptr);
  }
  loop.Run();  // nothing left to deliver to; must not touch the bus
  EXPECT_EQ(loop.PendingEvents(), 0u);
}

}  // namespace
}  // namespace t7::runtime
