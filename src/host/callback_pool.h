// callback_pool.h: plain functions without arguments that a host binds to its own callables.
//
// The module takes onSent and onAcked as HostCallback, a bare function address with no room for
// a context, and may call one long after the message that handed it over. A host that wants such
// a call to reach one of its objects binds the object to a slot of a CallbackPool: each slot has
// a function of its own, and that function runs whatever the slot holds now.
//
// Header-only and freestanding (as the rest of host/), so that every host (the Linux runtime, the
// portable test host) takes the same pool; the engine itself does not use it. The slots are shared
// by every user of one pool size in a program; they are not guarded for threads, since one module
// serves one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_services.h"

namespace t7 {

// CallbackTarget: what a slot runs: run(context), its result the callback's result.
struct CallbackTarget {
  std::int32_t (*run)(void* context);
  void* context;
};

// CallbackPool<Size>: Size distinct plain functions, each standing for the target bound to its
// slot while the slot is taken.
template <std::size_t Size>
class CallbackPool {
  static_assert(Size > 0, "a pool has at least one slot");

 public:
  // Acquire: the function of a free slot, now bound to target; null when every slot is taken
  // (or target has nothing to run), which the caller reports.
  static HostCallback Acquire(CallbackTarget target) {
    if (target.run == nullptr) return nullptr;
    for (std::size_t i = 0; i < Size; ++i) {
      if (slots_[i].run == nullptr) {
        slots_[i] = target;
        return FUNCTIONS.at[i];
      }
    }
    return nullptr;
  }

  // Release: callback's slot is free for the next Acquire; until then a call of callback runs
  // nothing and gives 0. An address that is none of this pool's is ignored.
  static void Release(HostCallback callback) {
    for (std::size_t i = 0; i < Size; ++i) {
      if (FUNCTIONS.at[i] == callback) slots_[i] = CallbackTarget{};
    }
  }

 private:
  struct Functions {
    HostCallback at[Size];
  };

  template <std::size_t I>
  static std::int32_t T7_CALL Call() {
    // A copy runs: the target may release its own slot, and another take it, inside the call.
    const CallbackTarget target = slots_[I];
    return target.run == nullptr ? 0 : target.run(target.context);
  }

  // Fill: the functions of slots Begin .. Begin + Count - 1, in halves, so that the templates
  // nest only about log2(Size) deep.
  template <std::size_t Begin, std::size_t Count>
  static constexpr void Fill(Functions& functions) {
    if constexpr (Count == 1) {
      functions.at[Begin] = &Call<Begin>;
    } else {
      Fill<Begin, Count / 2>(functions);
      Fill<Begin + Count / 2, Count - Count / 2>(functions);
    }
  }

  static constexpr Functions MakeFunctions() {
    Functions functions{};
    Fill<0, Size>(functions);
    return functions;
  }

  static constexpr Functions FUNCTIONS = MakeFunctions();
  static inline CallbackTarget slots_[Size] = {};
};

}  // namespace t7
