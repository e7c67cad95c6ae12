// The script language: what parses into what, and what each fault reports.
#include "testhost/script.h"

#include <gtest/gtest.h>

#include <string>

namespace t7::testhost {
namespace {

// The message is streamed only when the check fails, which is when error holds a value, so the
// dereference there is valid. After a failure the script is returned all the same, and the
// caller's own checks go on with it.
Script Parsed(const std::string& text) {
  ParseResult result = ParseScript(text);
  EXPECT_FALSE(result.error) << text << ": " << result.error->message;
  return result.script;
}

TEST(ScriptParse, ItemsSkipBlanksAndComments) {
  const Script script =
      Parsed("\n  # comment\n\tset   comm\t0x10  \r\ninit\n> = ret 0\n  >  two  blanks\n>\n");
  ASSERT_EQ(script.items.size(), 2u);
  EXPECT_EQ(script.items[0].text, "set comm 0x10");
  EXPECT_EQ(script.items[0].line, 3u);
  // The value is converted while the text keeps the spelling 0x10, which a trace repeats.
  EXPECT_EQ(script.items[0].directive.value, 16u);
  ASSERT_EQ(script.items[1].expectations.size(), 3u);
  EXPECT_EQ(script.items[1].expectations[0].text, "= ret 0");
  EXPECT_EQ(script.items[1].expectations[1].text, " two  blanks");
  EXPECT_EQ(script.items[1].expectations[1].line, 6u);
  EXPECT_EQ(script.items[1].expectations[2].text, "");
}

// Values are stored as unsigned 32-bit words, negative ones in two's complement: -1 becomes
// 0xFFFFFFFF and -0x80000000 becomes 0x80000000. Whether a minus sign is allowed depends on the
// setting; the fault table below has set comm -1 refused.
TEST(ScriptParse, IntegersByRange) {
  EXPECT_EQ(Parsed("set resume -1").items[0].directive.value, 0xFFFFFFFFu);
  EXPECT_EQ(Parsed("set time 4294967295").items[0].directive.value, 0xFFFFFFFFu);
  EXPECT_EQ(Parsed("set kind 0xFFFFFFFF").items[0].directive.value, 0xFFFFFFFFu);
  EXPECT_EQ(Parsed("set speed -0x80000000").items[0].directive.value, 0x80000000u);
  EXPECT_EQ(Parsed("atom 0x10005").items[0].event.number, 0x10005u);
}

// The options of atom may come in any order. A given length replaces size but leaves data as
// written: two bytes with a size of 0x10002. A count of 70000 is accepted although a block may
// hold at most 65536 bytes, because that bound is on the bytes written out.
TEST(ScriptParse, EventsAndTheirOptions) {
  const Script script = Parsed(
      "atom 3 word6=-2 hex:4142 len=0x10002\n"
      "msg 6 hex:00ff -1 0 cb:sent\n"
      "comm hex: count=70000\n"
      "fatal \"a\\x00b\\\"\"\n");
  const Event& atom = script.items[0].event;
  EXPECT_EQ(atom.data, (Bytes{0x41, 0x42}));
  EXPECT_EQ(atom.size, 0x10002u);
  EXPECT_EQ(atom.word6, 0xFFFFFFFEu);
  const Event& msg = script.items[1].event;
  ASSERT_EQ(msg.args.size(), 4u);
  EXPECT_EQ(msg.args[0].block, (Bytes{0x00, 0xFF}));
  EXPECT_EQ(msg.args[1].word, 0xFFFFFFFFu);
  EXPECT_EQ(msg.args[3].name, "sent");
  EXPECT_EQ(script.items[2].event.data, Bytes{});
  EXPECT_EQ(script.items[2].event.size, 70000u);
  // The explicit length of 4 keeps the NUL inside the expected string; built from the literal
  // alone it would end after the a.
  EXPECT_EQ(script.items[3].event.text, std::string("a\0b\"", 4));
}

// Rules are matched against trace lines, so the prefix must be spelled as the trace spells it:
// \x41 becomes A and \x22 becomes an escaped quote. The item's text keeps the escapes of the
// source and only its blanks are reduced.
TEST(ScriptParse, OnRulePrefixIsSingleSpacedWithTextsInTraceForm) {
  const Script script = Parsed("on  DiagString   23 \"\\x41\\x22\"  do  msg 13 cb:x");
  const Item& item = script.items[0];
  EXPECT_EQ(item.directive.kind, DirectiveKind::kOn);
  EXPECT_EQ(item.directive.prefix, "DiagString 23 \"A\\\"\"");
  EXPECT_EQ(item.event.kind, EventKind::kMsg);
  EXPECT_EQ(item.text, "on DiagString 23 \"\\x41\\x22\" do msg 13 cb:x");
}

// Such a line belongs to no item, so it must not be attached to the init that follows; leading
// keeps it with its line number for the runner to report.
TEST(ScriptParse, ExpectationsBeforeAnyItemAreKeptApart) {
  const Script script = Parsed("> stray\ninit\n");
  ASSERT_EQ(script.leading.size(), 1u);
  EXPECT_EQ(script.leading[0].line, 1u);
  EXPECT_TRUE(script.items[0].expectations.empty());
}

TEST(ScriptParse, FaultsNameTheLineAndWhatWasExpected) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;  // the start of it
  };
  // Six lines of 50 names each: the 257th name is on line 6.
  const std::string manyNames = [] {
    std::string s;
    for (int line = 0; line < 6; ++line) {
      s += "msg 1";
      for (int i = 0; i < 50; ++i) s += " cb:a" + std::to_string(50 * line + i);
      s += "\n";
    }
    return s;
  }();
  // Several numbers lie just outside their range: 0x100000000 is one above the largest unsigned
  // value and -2147483649 one below the smallest signed one. The event of a rule may be neither a
  // directive nor another rule.
  const Case cases[] = {
      {"init\nbogus 1", 2, "expected a directive (set, hide, on) or an event"},
      {"set", 1, "expected what to set"},
      {"set comm", 1, "expected a value to set, found the end of the line"},
      {"set comm -1", 1, "expected a value (an unsigned 32-bit integer), found \"-1\""},
      {"set comm 0x100000000", 1, "expected a value (an unsigned 32-bit integer)"},
      {"set resume -2147483649", 1, "expected a value (a 32-bit integer)"},
      {"set time 12a", 1, "expected a value (an unsigned 32-bit integer), found \"12a\""},
      {"set colour 1", 1, "expected ctx, comm, kind, speed, resume, db, write, alloc"},
      {"set db maybe", 1, "expected hex:RECORD or none after set db"},
      {"set write yes", 1, "expected ok or fail after set write"},
      {"set comm 1 2", 1, "expected nothing more after the value, found \"2\""},
      {"hide", 1, "expected an operation name after hide"},
      {"hide GetTickCount Write", 1, "expected a host operation name"},
      {"on Write_Comm", 1, "expected do EVENT after the prefix of on"},
      {"on do tick", 1, "expected a prefix of a trace line between on and do"},
      {"on Write_Comm do", 1, "expected an event after do, found the end of the line"},
      {"on Write_Comm do set write fail", 1, "expected an event after do (a directive"},
      {"on A do on B do tick", 1, "expected an event after do (a directive"},
      {"init 1", 1, "expected nothing more after init"},
      {"atom", 1, "expected an atom number"},
      {"atom 1 hex:41 hex:42", 1, "expected hex:DATA, len=N or word6=N (each at most once)"},
      {"atom 1 len=1 len=2", 1, "expected hex:DATA, len=N or word6=N"},
      {"atom 1 len=x", 1, "expected a length after len="},
      {"atom 1 hex:123", 1, "expected an even number of hex digits after hex:"},
      {"atom 1 hex:zz", 1, "expected hex digits after hex:"},
      {"msg 6 \"text\"", 1, "expected a message argument (an integer, hex:BYTES or cb:NAME)"},
      {"msg 6 0x100000000", 1, "expected a message argument (a 32-bit integer)"},
      {"msg 6 cb:", 1, "expected a name of at most 64 letters"},
      {"msg 6 cb:a b", 1, "expected a message argument"},
      {"msg 6 cb:a\"b", 1, "expected a name of at most 64 letters"},
      {manyNames.c_str(), 6, "expected at most 256 different cb: names in one script"},
      {"comm", 1, "expected hex:BYTES, found the end of the line"},
      {"comm 5", 1, "expected hex:BYTES after comm"},
      {"comm hex: 5", 1, "expected count=N after the bytes"},
      {"comm hex: count=1 x", 1, "expected nothing more after count=N"},
      {"fatal text", 1, "expected a quoted text after fatal"},
      {"fatal \"open", 1, "expected a closing \" for the text"},
      {"fatal \"a\\q\"", 1, "expected one of \\\" \\\\ \\n \\r \\t \\xNN in the text"},
      {"fatal \"a\\x4\"", 1, "expected two hex digits after \\x"},
      {"fatal \"a\\", 1, "expected an escape after \\"},
      {"fatal \"a\"b", 1, "expected a blank after the closing \""},
      {"init\n>no blank", 2, "expected a blank after >"},
  };
  for (const Case& c : cases) {
    const ParseResult result = ParseScript(c.text);
    // ASSERT because the next lines dereference the error; a text that parses ends the test here.
    ASSERT_TRUE(result.error) << c.text;
    EXPECT_EQ(result.error->line, c.line) << c.text;
    // Compares only the beginning, so the table can leave out the rest of a long message.
    EXPECT_EQ(result.error->message.rfind(c.message, 0), 0u)
        << c.text << "\n  gave: " << result.error->message;
  }
}

// A byte takes two hex digits, so 2 * MAX_BLOCK_BYTES digits are the largest block allowed, and
// two more digits make it one byte too long.
TEST(ScriptParse, BoundsOnSizes) {
  EXPECT_FALSE(ParseScript("comm hex:" + std::string(2 * MAX_BLOCK_BYTES, '0')).error);
  const ParseResult block = ParseScript("comm hex:" + std::string(2 * MAX_BLOCK_BYTES + 2, '0'));
  ASSERT_TRUE(block.error);
  EXPECT_EQ(block.error->message, "expected a block of at most 65536 bytes");
  std::string args = "msg 1";
  // The <= adds one argument more than the bound allows; the loop for the rules below works in the
  // same way.
  for (std::size_t i = 0; i <= MAX_EVENT_ARGS; ++i) args += " 0";
  ASSERT_TRUE(ParseScript(args).error);
  std::string rules;
  for (std::size_t i = 0; i <= MAX_RULES; ++i) rules += "on Callback do tick\n";
  const ParseResult tooMany = ParseScript(rules);
  ASSERT_TRUE(tooMany.error);
  // With one rule on each line, the first one too many is on line MAX_RULES + 1, and that line is
  // the one named.
  EXPECT_EQ(tooMany.error->line, MAX_RULES + 1);
  const ParseResult longLine =
      ParseScript("# fine\ntick " + std::string(MAX_LINE_BYTES, ' ') + "x");
  ASSERT_TRUE(longLine.error);
  EXPECT_EQ(longLine.error->line, 2u);
}

}  // namespace
}  // namespace t7::testhost
