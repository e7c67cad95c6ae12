// script.h: the scenario script language, parsed.
//
// A script is one item a line: directives change how the host double answers, events make the
// host call the module, and "> " lines after an event are the trace lines expected of it. Blank
// lines and lines whose first non-blank character is '#' are ignored. Tokens are separated by
// blanks; a quoted text is "..." with \" \\ \n \r \t \xNN; integers are decimal or 0x hex, negative
// where the value is signed; a byte block is hex: and an even number of hex digits.
//
// ParseScript never fails on an input by crashing or running away: every count and length has a
// bound below, and the first fault ends the parse with the line and what was expected there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_services.h"

namespace t7::testhost {

inline constexpr std::size_t MAX_SCRIPT_BYTES = 16u << 20;  // a whole script file
inline constexpr std::size_t MAX_LINE_BYTES = 1u << 18;     // one line
inline constexpr std::size_t MAX_BLOCK_BYTES = 65536;       // one hex: block
inline constexpr std::size_t MAX_EVENT_ARGS = 64;           // arguments of one msg
inline constexpr std::size_t MAX_RULES = 256;               // on rules in one script
inline constexpr std::size_t MAX_NAME_BYTES = 64;           // a cb:NAME's name

using Bytes = std::vector<std::uint8_t>;

enum class EventKind {
  kInit,
  kEnd,
  kAtom,
  kMsg,
  kNotify,
  kComm,
  kTick,
  kFrameTimer,
  kFatal,
  kPost
};

struct MessageArg {
  enum class Kind { kWord, kBlock, kCallback };
  Kind kind = Kind::kWord;
  HostWord word = 0;  // Word: the value
  Bytes block;        // Block: the bytes, placed in a zero-padded buffer when sent
  std::string name;   // Callback: the cb:NAME's name
};

struct Event {
  EventKind kind = EventKind::kInit;
  std::uint32_t number = 0;           // atom, msg, notify
  std::optional<Bytes> data;          // atom's hex:DATA; comm's bytes
  std::optional<std::uint32_t> size;  // atom's len=N; comm's count=N
  HostWord word6 = 0;                 // atom's word6=N
  std::vector<MessageArg> args;       // msg
  std::string text;                   // fatal
};

enum class DirectiveKind {
  kSetCtx,
  kSetComm,
  kSetKind,
  kSetSpeed,
  kSetResume,
  kSetDb,
  kSetWrite,
  kSetAlloc,
  kSetRegisterFail,
  kSetTime,
  kHide,
  kOn
};

struct Directive {
  DirectiveKind kind = DirectiveKind::kSetCtx;
  std::uint32_t value = 0;       // set ctx/comm/kind/speed/resume/register-fail/time
  std::optional<Bytes> db;       // set db: the record, or none
  bool ok = true;                // set write / set alloc
  std::vector<std::string> ops;  // hide
  std::string prefix;            // on: the single-spaced prefix
};

struct Expectation {
  std::size_t line = 0;
  std::string text;  // without the "> "
};

struct Item {
  std::size_t line = 0;
  std::string text;  // as written, single-spaced
  bool isEvent = false;
  Directive directive;  // when !isEvent
  Event event;          // when isEvent, or the event of an on rule
  std::vector<Expectation> expectations;
};

struct Script {
  std::vector<Item> items;
  std::vector<Expectation> leading;  // "> " lines before any item: never satisfied
};

struct ParseError {
  std::size_t line = 0;
  std::string message;  // what was expected, and what was found
};

struct ParseResult {
  Script script;
  std::optional<ParseError> error;
};

ParseResult ParseScript(std::string_view text);

// The operation names that "hide" takes: the first word of every kind of trace line.
const std::vector<std::string>& TraceOperationNames();

}  // namespace t7::testhost
