// The pool of plain callback functions that hosts bind to their own callables.
#include "host/callback_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace t7test {
namespace {

using t7::CallbackPool;
using t7::CallbackTarget;
using t7::HostCallback;

using Pool = CallbackPool<3>;

// What the steps of one case hold: the functions taken, in order, and the letters of the
// callables that ran.
struct Held {
  std::vector<HostCallback> functions;
  std::string ran;
};

// A callable: it notes its letter and gives it as its result. 'r' also releases its own function
// and binds 's' to it, inside its call.
struct Callable {
  char letter;
  Held* held;
  HostCallback self;
  Callable* successor;
};

std::int32_t RunCallable(void* context) {
  auto* callable = static_cast<Callable*>(context);
  callable->held->ran += callable->letter;
  if (callable->successor != nullptr) {
    Pool::Release(callable->self);
    callable->held->functions.push_back(Pool::Acquire({&RunCallable, callable->successor}));
  }
  return callable->letter;
}

enum class Op { Take, Release, Call };
constexpr int NEW = -1;        // Take: a function that no held one is
constexpr int REFUSED = -2;    // Take: null
constexpr char NOTHING = '-';  // Call: nothing runs and the result is 0
constexpr char NO_RUN = '0';   // Take: a target without a function to run

struct Step {
  Op op;
  int handle;   // Take: NEW, REFUSED or the held function it must be again; else which one
  char letter;  // Take: the callable bound; Call: the one that must run, or NOTHING
};

TEST(CallbackPool, TakeCallAndReleaseTable) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"each call reaches the callable bound to its function",
       {{Op::Take, NEW, 'a'}, {Op::Take, NEW, 'b'}, {Op::Call, 1, 'b'}, {Op::Call, 0, 'a'}}},
      {"with every slot taken the next take is refused; the held ones still run",
       {{Op::Take, NEW, 'a'},
        {Op::Take, NEW, 'b'},
        {Op::Take, NEW, 'c'},
        {Op::Take, REFUSED, 'd'},
        {Op::Call, 2, 'c'}}},
      {"a released function runs nothing, then goes to the next taker and runs only it",
       {{Op::Take, NEW, 'a'},
        {Op::Take, NEW, 'b'},
        {Op::Take, NEW, 'c'},
        {Op::Release, 1, 0},
        {Op::Call, 1, NOTHING},
        {Op::Take, 1, 'd'},
        {Op::Call, 3, 'd'},
        {Op::Call, 0, 'a'},
        {Op::Take, REFUSED, 'e'}}},
      {"a callable that hands its own slot over inside its call finishes; the slot is the new "
       "one's",
       {{Op::Take, NEW, 'r'}, {Op::Call, 0, 'r'}, {Op::Call, 0, 's'}, {Op::Call, 1, 's'}}},
      {"a target with nothing to run takes no slot",
       {{Op::Take, REFUSED, NO_RUN},
        {Op::Take, NEW, 'a'},
        {Op::Take, NEW, 'b'},
        {Op::Take, NEW, 'c'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Held held;
    std::map<char, Callable> callables;
    const auto target = [&](char letter) {
      Callable& callable = callables[letter];
      callable = {letter, &held, nullptr, nullptr};
      if (letter == 'r') {
        callables['s'] = {'s', &held, nullptr, nullptr};
        callable.successor = &callables.at('s');
      }
      return CallbackTarget{letter == NO_RUN ? nullptr : &RunCallable, &callable};
    };
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case Op::Take: {
          const HostCallback function = Pool::Acquire(target(step.letter));
          if (step.handle == REFUSED) {
            EXPECT_EQ(function, nullptr);
            break;
          }
          ASSERT_NE(function, nullptr);
          if (step.handle == NEW) {
            for (HostCallback other : held.functions) EXPECT_NE(function, other);
          } else {
            EXPECT_EQ(function, held.functions.at(step.handle));
          }
          callables.at(step.letter).self = function;
          held.functions.push_back(function);
          break;
        }
        case Op::Release:
          Pool::Release(held.functions.at(step.handle));
          break;
        case Op::Call: {
          held.ran.clear();
          const std::int32_t result = held.functions.at(step.handle)();
          EXPECT_EQ(held.ran, step.letter == NOTHING ? "" : std::string(1, step.letter));
          EXPECT_EQ(result, step.letter == NOTHING ? 0 : step.letter);
          break;
        }
      }
    }
    for (HostCallback function : held.functions) Pool::Release(function);
  }
}

}  // namespace
}  // namespace t7test
