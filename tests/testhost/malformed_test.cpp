// Random, mutated and truncated scripts thrown at the parser and at the runner with the real
// module: none may crash the program or run away. The seed is fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame_kit.h"
#include "link/constants.h"
#include "testhost/linked_module.h"
#include "testhost/runner.h"
#include "testhost/trace_format.h"

namespace t7::testhost {
namespace {

// The three tests seed from SEED, SEED + 1 and SEED + 2, so each draws its own stream and can run
// alone with the same scripts. Adding, removing or reordering a draw changes what follows it in
// that stream. The standard fixes the output of mt19937 but not how uniform_int_distribution maps
// it, so another standard library may give other scripts.
constexpr unsigned SEED = 20240607;
constexpr int RANDOM_SCRIPTS = 300;
constexpr int LINES_PER_SCRIPT = 24;
// Cuts fall at lengths 0, 3, 6 and so on, which puts them inside words, quoted texts and escapes
// as well as at line ends.
constexpr std::size_t TRUNCATION_STRIDE = 3;

// A frame as the service sends it (direction bit clear), CRC computed.
std::string ServiceFrame(std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                         const std::vector<std::uint8_t>& payload) {
  // FormatHex puts hex: before the digits, so the result can directly follow "comm " in a script
  // line or in the event of a rule.
  const kit::Bytes frame = kit::ServiceFrame(type, seq, ack, payload);
  return FormatHex(frame.data(), frame.size());
}

// Lines the double performs. A null data address with a non-zero length (atom 3 len=5 without
// data, msg 6 0 5) is left out: the module copies from the address it is given.
const std::vector<std::string>& Vocabulary() {
  // Built on the first call and kept, so the returned reference stays valid for the whole run. A
  // line listed twice, such as tick, is drawn twice as often. Declared lengths like len=0x10002
  // (65538) go far beyond the two bytes given.
  static const std::vector<std::string> lines = {
      "init",
      "end",
      "atom 0",
      "atom 1",
      "atom 2",
      "atom 3 hex:414243",
      "atom 3 hex:4142 len=0x10002",
      "atom 3 hex:4142 len=60000",
      "msg 3",
      "msg 4",
      "msg 5",
      "msg 8",
      "msg 9",
      "msg 11 0xffff",
      "msg 12 1",
      "msg 6 hex:0102 2 cb:sent cb:acked",
      "msg 6 hex:01 200 0 0",
      "msg 6 hex: 0 cb:s cb:s",
      "msg 13 cb:sent",
      "msg 13 0",
      "notify 3",
      "post",
      "tick",
      "tick",
      "frametimer",
      "fatal \"driver \\x00 gone\"",
      "set write fail",
      "set write ok",
      "set alloc fail",
      "set alloc ok",
      "set comm 0",
      "set comm 7",
      "set resume -1",
      "set resume 0",
      "set kind 20",
      "set speed 28800",
      "set time 0xfffffff0",
      "set db none",
      "set db hex:" + std::string(100, '0'),
      "set register-fail 2",
      "set ctx 9",
      "hide GetTickCount TaggedAlloc",
      "on Write_Comm do comm " + ServiceFrame(0x24, 127, 127, {}),
      "on Write_Comm do msg 4",
      "on TaggedAlloc do end",
      "on Callback sent do msg 6 hex:09 1",
      "on Callback acked do atom 1",
      "on SendToolMessage 1 65281 do post",
      "on DeleteTimerEvent do tick",
      "on Flush_Comm do fatal \"x\"",
      "on CreateTimerEvent do init",
      "comm " + ServiceFrame(0x24, 127, 127, {}),
      "comm " + ServiceFrame(0x20, 16, 16, {0x01, 0x00, 0x41}),
      "comm " + ServiceFrame(0x20, 17, 16, {0x02, 0x00}),
      "comm " + ServiceFrame(0x25, 127, 127, {0x01}),
      "comm " + ServiceFrame(0x26, 16, 16, {}),
      "comm " + ServiceFrame(0x29, 127, 127, {0x01}),
      "comm " + ServiceFrame(0x29, 127, 127, {0x02}),
      "comm " + ServiceFrame(0x99, 1, 2, {}),
      "comm hex:5a0000ffff",
      "comm hex:5a000000",
      "comm hex:4e4f20434152524945520d",
      "comm hex:5a count=0x10000",
      "comm hex:0d0d0d0d",
      "comm hex:",
  };
  return lines;
}

std::string RandomScript(std::mt19937& random) {
  const std::vector<std::string>& vocabulary = Vocabulary();
  // Both ends of the distribution are included, hence size() - 1; the list must not be empty or
  // that subtraction would wrap.
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  std::string script;
  for (int i = 0; i < LINES_PER_SCRIPT; ++i) {
    script += vocabulary[pick(random)];
    script += '\n';
    // True for i = 4, 9, 14 and 19, so a script of 24 drawn lines gets four expectations.
    if (i % 5 == 4) script += "> = ret 0\n";  // some expectations, mostly wrong
  }
  return script;
}

// Mutate: random bytes changed, inserted or removed.
void Mutate(std::mt19937& random, std::string& script) {
  // The distribution is over int because the standard does not allow character types there; the
  // values are narrowed when used.
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> edits(1, 8);
  // The empty check has to come before each edit: erasing can use up the script, and size() - 1
  // would then wrap around.
  for (int n = edits(random); n > 0 && !script.empty(); --n) {
    // Made anew for each edit, since inserting and erasing change the range of valid positions.
    std::uniform_int_distribution<std::size_t> at(0, script.size() - 1);
    switch (byte(random) % 3) {
      case 0:
        script[at(random)] = static_cast<char>(byte(random));
        break;
      case 1:
        // The position is at most the last index, so an inserted byte lands before an existing one
        // and not at the very end.
        script.insert(at(random), 1, static_cast<char>(byte(random)));
        break;
      default:
        script.erase(at(random), 1);
        break;
    }
  }
}

// The verdict and both outputs are dropped on purpose: a parse error or a mismatch is an
// acceptable end, and returning from both modes is all that is asked.
void Survive(const std::string& script) {
  std::ostringstream out;
  std::ostringstream err;
  for (ScriptMode mode : {ScriptMode::kTrace, ScriptMode::kRun}) {
    RunScriptText(LinkedModule(), mode, "random.t7s", script, out, err);
  }
}

TEST(MalformedScripts, RandomAndMutatedScriptsRunWithoutACrash) {
  std::mt19937 random(SEED);
  for (int i = 0; i < RANDOM_SCRIPTS; ++i) {
    std::string script = RandomScript(random);
    // Odd-numbered scripts are mutated and even ones stay as drawn, so half of the 300 reach the
    // module without damaged lines.
    if (i % 2 == 1) Mutate(random, script);
    SCOPED_TRACE("script " + std::to_string(i));
    Survive(script);
  }
}

TEST(MalformedScripts, EveryTruncationParsesOrFailsCleanly) {
  std::mt19937 random(SEED + 1);
  // The fixed tail adds escaped quotes, a hex escape, a rule with its event and a block with
  // callbacks, so that cuts fall inside each of these whatever was drawn before.
  const std::string script = RandomScript(random) +
                             "fatal \"long \\\"quoted\\\" \\x41 text\"\non Callback s do msg 13 "
                             "cb:s\nmsg 6 hex:0102 2 cb:s cb:t\n";
  // Length 0 gives the empty script, which must be survived as well.
  for (std::size_t length = 0; length <= script.size(); length += TRUNCATION_STRIDE) {
    SCOPED_TRACE("length " + std::to_string(length));
    Survive(script.substr(0, length));
  }
}

TEST(MalformedScripts, RandomBytesOnlyEverGiveParseErrors) {
  std::mt19937 random(SEED + 2);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < RANDOM_SCRIPTS; ++i) {
    // The length is drawn too, from 0 to 255 bytes.
    std::string junk(static_cast<std::size_t>(byte(random)), '\0');
    for (char& c : junk) c = static_cast<char>(byte(random));
    const ParseResult result = ParseScript(junk);
    // The error is optional because a draw can happen to be legal, for example a blank or comment
    // line. When there is one, its line must count from 1.
    if (result.error) {
      EXPECT_GT(result.error->line, 0u);
    }
    Survive(junk);
  }
}

}  // namespace
}  // namespace t7::testhost
