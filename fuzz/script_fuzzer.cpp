// script_fuzzer: the whole module driven by arbitrary scenario scripts (chunks, ticks, frame
// timers, atoms, messages with data and callbacks, posts, write and alloc failures, on rules for
// re-entry), performed by the script library itself.
//
// The input is script text; one that does not parse is skipped. Addresses that a real host would
// never hand over (a number other than 0 as message 6's data or callbacks) are made valid first:
// they are faults of the host, not of the module. After every item the queues must
// hold their invariants; after the final ToolEnd no block or timer may be left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "module/tool_entry.h"
#include "testhost/link_invariants.h"
#include "testhost/linked_module.h"
#include "testhost/runner.h"
#include "testhost/script.h"

namespace {

using t7::testhost::Event;
using t7::testhost::EventKind;
using t7::testhost::MessageArg;

constexpr std::uint32_t NUMBER_LOW_BITS = 0xFFFF;  // the module counts these bits only
constexpr std::uint32_t MSG_SEND = t7::MSG_SEND;
constexpr std::size_t SEND_DATA_ARG = 0;
constexpr std::size_t SEND_ON_SENT_ARG = 2;
constexpr std::size_t SEND_ON_ACKED_ARG = 3;

// MakeHostValid: the addresses of event that the module takes as given are real ones.
void MakeHostValid(Event& event) {
  if (event.kind != EventKind::kMsg || (event.number & NUMBER_LOW_BITS) != MSG_SEND) return;
  auto wild = [&](std::size_t i, MessageArg::Kind valid) {
    const MessageArg& arg = event.args[i];
    return arg.kind != valid && !(arg.kind == MessageArg::Kind::kWord && arg.word == 0);
  };
  if (event.args.size() > SEND_DATA_ARG && wild(SEND_DATA_ARG, MessageArg::Kind::kBlock)) {
    event.args[SEND_DATA_ARG] = MessageArg{MessageArg::Kind::kBlock, 0, {}, {}};
  }
  for (std::size_t i : {SEND_ON_SENT_ARG, SEND_ON_ACKED_ARG}) {
    if (event.args.size() > i && wild(i, MessageArg::Kind::kCallback)) {
      event.args[i] = MessageArg{};  // a null callback
    }
  }
}

void CheckModule(const char* where) {
  const t7::Engine* engine = t7::ModuleEngine();
  if (engine == nullptr) {
    std::fprintf(stderr, "no module loaded after %s\n", where);
    std::abort();
  }
  if (std::string fault = t7::testhost::QueueFault(engine->link()); !fault.empty()) {
    std::fprintf(stderr, "queue invariant broken after %s: %s\n", where, fault.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  t7::testhost::ParseResult parsed = t7::testhost::ParseScript(text);
  if (parsed.error) return 0;
  for (t7::testhost::Item& item : parsed.script.items) MakeHostValid(item.event);

  t7::testhost::ScriptSession session(t7::testhost::LinkedModule());
  for (const t7::testhost::Item& item : parsed.script.items) {
    session.Step(item);
    CheckModule(item.text.c_str());
  }
  Event end;
  end.kind = EventKind::kEnd;
  session.host().SetMuted(true);  // rules still unused must not reopen the link after the end
  session.Perform(end);
  session.host().SetMuted(false);
  CheckModule("the final end");
  if (std::string leaks = session.host().LeakReport(); !leaks.empty()) {
    std::fprintf(stderr, "left after the final end: %s\n", leaks.c_str());
    std::abort();
  }
  return 0;
}
