/*
 * Turns the text of a scenario script into items, each a directive or an event with the expected
 * lines that follow it. ParseScript cuts the text into lines and gives them in order to one
 * Parser, which tokenizes each line, picks the branch by its first word and appends the item to
 * the script. The order matters, since an expectation belongs to the item last appended and the
 * limits on callback names and on rules count over the whole script. Any error is thrown as a
 * Failure, and the first one ends the parse and discards the items gathered so far.
 */
#include "testhost/script.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "testhost/callback_names.h"
#include "testhost/trace_format.h"
#include "text/hex.h"

namespace t7::testhost {

namespace {

constexpr std::string_view HEX_PREFIX = "hex:";
constexpr std::string_view CB_PREFIX = "cb:";
constexpr std::string_view EXPECT_MARK = ">";
// Held in 64 bits, as are the limits below, so that values out of range can be compared before
// they are narrowed.
constexpr std::int64_t UNSIGNED_MAX = 0xFFFFFFFFLL;
constexpr std::int64_t SIGNED_MIN = -0x80000000LL;
constexpr std::int64_t ACCUMULATE_LIMIT = 1LL << 40;  // far past any 32-bit value
constexpr int DECIMAL = 10;
// Message 6 (send a block): its arguments that the module takes as addresses.
constexpr std::uint32_t MESSAGE_NUMBER_MASK = 0xFFFF;
constexpr std::uint32_t SEND_MESSAGE = 6;
constexpr std::size_t SEND_DATA_ARG = 0;
constexpr std::size_t SEND_ON_SENT_ARG = 2;
constexpr std::size_t SEND_ON_ACKED_ARG = 3;
constexpr int HEXADECIMAL = 16;

// A value's range: unsigned 32-bit, or a 32-bit word that may also be written negative.
enum class Range { kUnsigned, kWord };

// The raw form is what messages and Item::text show. The quoted flag keeps a text apart from a
// bare word of the same letters: "init" in quotes is not an event.
struct Token {
  std::string raw;    // as written
  std::string value;  // a quoted text decoded; else the same as raw
  bool quoted = false;
};

// Failure: thrown inside the parser only, caught in ParseScript, never outside.
struct Failure {
  std::string message;
};

[[noreturn]] void Fail(std::string message) {
  throw Failure{std::move(message)};
}

std::string Shown(const Token& token) {
  return FormatText(token.raw);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// ReadQuoted: the text starting at line[pos] == '"'; pos ends after the closing quote.
Token ReadQuoted(std::string_view line, std::size_t& pos) {
  Token token;
  token.quoted = true;
  // start stays on the opening quote, so raw holds the quotes and the escapes as written, and Join
  // can give the text back unchanged.
  const std::size_t start = pos++;
  while (true) {
    if (pos >= line.size()) Fail("expected a closing \" for the text");
    const char c = line[pos++];
    if (c == '"') break;
    if (c != '\\') {
      token.value += c;
      continue;
    }
    if (pos >= line.size()) Fail("expected an escape after \\ in the text");
    const char e = line[pos++];
    switch (e) {
      case '"':
        token.value += '"';
        break;
      case '\\':
        token.value += '\\';
        break;
      case 'n':
        token.value += '\n';
        break;
      case 'r':
        token.value += '\r';
        break;
      case 't':
        token.value += '\t';
        break;
      case 'x': {
        std::uint8_t byte = 0;
        // Both digits must lie within the line before they are read. \x41 yields one byte of value
        // 0x41 and moves pos past the two digits; \x4 followed by the closing quote fails, since
        // the quote is no hex digit.
        if (pos + 1 >= line.size() || !text::ParseHexByte(line[pos], line[pos + 1], &byte)) {
          Fail("expected two hex digits after \\x in the text");
        }
        token.value += static_cast<char>(byte);
        pos += 2;
        break;
      }
      default:
        Fail(std::string("expected one of \\\" \\\\ \\n \\r \\t \\xNN in the text, found \\") + e);
    }
  }
  // Without this, "a"b would silently split into two tokens.
  if (pos < line.size() && !IsBlank(line[pos])) Fail("expected a blank after the closing \"");
  token.raw = std::string(line.substr(start, pos - start));
  return token;
}

// A quote opens a text only at the start of a token: a"b c" gives the two bare tokens a"b and c".
// Bare tokens know no escapes, so their value equals their raw form.
std::vector<Token> Tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (true) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size()) break;
    if (line[pos] == '"') {
      tokens.push_back(ReadQuoted(line, pos));
      continue;
    }
    const std::size_t start = pos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    Token token;
    token.raw = std::string(line.substr(start, pos - start));
    token.value = token.raw;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Joins the raw forms of the tokens from from up to, but not including, to, with one blank between
// them, so runs of blanks and tabs between tokens collapse.
std::string Join(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out += ' ';
    out += tokens[i].raw;
  }
  return out;
}

// Takes an optional minus, then decimal digits or 0x and hex digits: -0x10 gives -16. A lone 0x is
// refused, because the prefix counts only with something after it and x is no decimal digit.
std::optional<std::int64_t> ToInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = DECIMAL;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = HEXADECIMAL;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = text::HexDigitValue(c);
    // HexDigitValue also knows the letters, so the comparison with base is what refuses 1A as a
    // decimal number.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so value is at most 2^40 when it is next multiplied by at most 16,
    // and the 64-bit sum cannot overflow however long the token is.
    if (value > ACCUMULATE_LIMIT) return std::nullopt;
  }
  return negative ? -value : value;
}

std::uint32_t ParseInteger(const Token& token, Range range, const char* what) {
  // A quoted number is refused like any other text.
  const std::optional<std::int64_t> value = token.quoted ? std::nullopt : ToInteger(token.raw);
  const std::int64_t low = range == Range::kWord ? SIGNED_MIN : 0;
  if (!value || *value < low || *value > UNSIGNED_MAX) {
    Fail(std::string("expected ") + what +
         (range == Range::kWord ? " (a 32-bit integer)" : " (an unsigned 32-bit integer)") +
         ", found " + Shown(token));
  }
  // A negative word becomes its two's complement: -1 gives 0xFFFFFFFF, the same word as writing
  // 0xFFFFFFFF, and -0x80000000 gives 0x80000000.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value) & UNSIGNED_MAX);
}

// Looks at the prefix only. A token with bad digits still counts as a block, so ParseHexBlock can
// say what is wrong with it.
bool IsHexBlock(const Token& token) {
  return !token.quoted && token.raw.compare(0, HEX_PREFIX.size(), HEX_PREFIX) == 0;
}

Bytes ParseHexBlock(const Token& token) {
  const std::string_view digits = std::string_view(token.raw).substr(HEX_PREFIX.size());
  // The number of digits is checked first, so a block that is too long is refused before any of it
  // is decoded.
  if (digits.size() % 2 != 0) Fail("expected an even number of hex digits after hex:");
  if (digits.size() / 2 > MAX_BLOCK_BYTES) {
    Fail("expected a block of at most " + std::to_string(MAX_BLOCK_BYTES) + " bytes");
  }
  Bytes bytes;
  if (text::ParseHexBytes(digits, {}, bytes) != text::HexParse::kOk) {
    Fail("expected hex digits after hex:, found " + Shown(token));
  }
  return bytes;
}

// An option written KEY=N, as in len=5.
std::optional<std::string_view> OptionValue(const Token& token, std::string_view key) {
  // The size comparison comes first, because it makes reading raw[key.size()] valid. A bare len=
  // gets through with an empty value, which ToInteger then refuses.
  if (token.quoted || token.raw.size() <= key.size() ||
      token.raw.compare(0, key.size(), key) != 0 || token.raw[key.size()] != '=') {
    return std::nullopt;
  }
  return std::string_view(token.raw).substr(key.size() + 1);
}

// Wraps the part after = in an unquoted token to reuse the range check; a message therefore shows
// only that part and not the key.
std::uint32_t ParseOption(std::string_view value, Range range, const char* what) {
  Token token;
  token.raw = std::string(value);
  return ParseInteger(token, range, what);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

const std::map<std::string_view, EventKind>& EventWords() {
  static const std::map<std::string_view, EventKind> words = {
      {"init", EventKind::kInit},     {"end", EventKind::kEnd},
      {"atom", EventKind::kAtom},     {"msg", EventKind::kMsg},
      {"notify", EventKind::kNotify}, {"comm", EventKind::kComm},
      {"tick", EventKind::kTick},     {"frametimer", EventKind::kFrameTimer},
      {"fatal", EventKind::kFatal},   {"post", EventKind::kPost},
  };
  return words;
}

bool IsDirectiveWord(std::string_view word) {
  return word == "set" || word == "hide" || word == "on";
}

class Parser {
 public:
  explicit Parser(Script& script) : script_(script) {}

  // Trims the line first, including the carriage return of a CRLF ending, so the length limit
  // counts only what is left. A # makes a comment only at the start of a line; after an item it is
  // a token like any other.
  void Line(std::size_t number, std::string_view line) {
    while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') return;
    if (line.size() > MAX_LINE_BYTES) {
      Fail("expected a line of at most " + std::to_string(MAX_LINE_BYTES) + " bytes");
    }
    // Tested before tokenizing, because an expected line is kept as plain text and need not follow
    // the rules for quotes and escapes.
    if (line.compare(0, EXPECT_MARK.size(), EXPECT_MARK) == 0) {
      Expect(number, line.substr(EXPECT_MARK.size()));
      return;
    }
    const std::vector<Token> tokens = Tokenize(line);
    Item item;
    item.line = number;
    item.text = Join(tokens, 0, tokens.size());
    // The line is trimmed and not empty here, so there is at least one token.
    const Token& word = tokens.front();
    if (!word.quoted && EventWords().count(word.raw) != 0) {
      item.isEvent = true;
      item.event = ParseEvent(tokens, 0);
    } else if (!word.quoted && IsDirectiveWord(word.raw)) {
      // For an on rule the event after do goes into item.event while isEvent stays false, so Step
      // installs the rule and does not perform the event at once.
      item.directive = ParseDirective(tokens, item.event);
    } else {
      Fail(
          "expected a directive (set, hide, on) or an event (init, end, atom, msg, notify, comm, "
          "tick, frametimer, fatal, post), found " +
          Shown(word));
    }
    script_.items.push_back(std::move(item));
  }

 private:
  void Expect(std::size_t number, std::string_view rest) {
    if (!rest.empty() && rest.front() != ' ') Fail("expected a blank after >");
    // Exactly one blank is removed and further ones belong to the text: ">  x" expects " x". A
    // lone > expects an empty line.
    if (!rest.empty()) rest.remove_prefix(1);
    Expectation expectation{number, std::string(rest)};
    // Expectations before any item go to script.leading; the rest join the latest item, even with
    // comments or blank lines between.
    if (script_.items.empty()) {
      script_.leading.push_back(std::move(expectation));
    } else {
      script_.items.back().expectations.push_back(std::move(expectation));
    }
  }

  static void NoMore(const std::vector<Token>& tokens, std::size_t at, const char* after) {
    if (at < tokens.size()) {
      Fail(std::string("expected nothing more after ") + after + ", found " + Shown(tokens[at]));
    }
  }

  // Checks the bound before indexing, so a short line gives a message that names what is missing.
  static const Token& Need(const std::vector<Token>& tokens, std::size_t at, const char* what) {
    if (at >= tokens.size()) Fail(std::string("expected ") + what + ", found the end of the line");
    return tokens[at];
  }

  // at is the place of the event word: 0 for an event line, the token after do for an on rule. The
  // caller must have looked the word up already, since at() throws std::out_of_range for an
  // unknown one, and ParseScript catches only Failure.
  Event ParseEvent(const std::vector<Token>& tokens, std::size_t at) {
    Event event;
    const std::string& word = tokens[at].raw;
    event.kind = EventWords().at(word);
    switch (event.kind) {
      case EventKind::kInit:
      case EventKind::kEnd:
      case EventKind::kTick:
      case EventKind::kFrameTimer:
      case EventKind::kPost:
        NoMore(tokens, at + 1, word.c_str());
        break;
      case EventKind::kNotify:
        event.number = ParseInteger(Need(tokens, at + 1, "a notification number"), Range::kUnsigned,
                                    "a notification number");
        NoMore(tokens, at + 2, "the notification number");
        break;
      case EventKind::kAtom:
        ParseAtom(tokens, at + 1, event);
        break;
      case EventKind::kMsg:
        ParseMsg(tokens, at + 1, event);
        break;
      case EventKind::kComm:
        ParseComm(tokens, at + 1, event);
        break;
      case EventKind::kFatal: {
        const Token& text = Need(tokens, at + 1, "a quoted text");
        if (!text.quoted) Fail("expected a quoted text after fatal, found " + Shown(text));
        event.text = text.value;
        NoMore(tokens, at + 2, "the text");
        break;
      }
    }
    return event;
  }

  static void ParseAtom(const std::vector<Token>& tokens, std::size_t at, Event& event) {
    event.number =
        ParseInteger(Need(tokens, at, "an atom number"), Range::kUnsigned, "an atom number");
    bool haveWord6 = false;
    for (std::size_t i = at + 1; i < tokens.size(); ++i) {
      const Token& token = tokens[i];
      // The options may come in any order. Each test also asks that its field is still unset, so a
      // second hex:, len= or word6= falls through to the failure below.
      if (IsHexBlock(token) && !event.data) {
        event.data = ParseHexBlock(token);
      } else if (const auto len = OptionValue(token, "len"); len && !event.size) {
        event.size = ParseOption(*len, Range::kUnsigned, "a length after len=");
      } else if (const auto word6 = OptionValue(token, "word6"); word6 && !haveWord6) {
        event.word6 = ParseOption(*word6, Range::kWord, "a value after word6=");
        haveWord6 = true;
      } else {
        Fail("expected hex:DATA, len=N or word6=N (each at most once), found " + Shown(token));
      }
    }
  }

  void ParseMsg(const std::vector<Token>& tokens, std::size_t at, Event& event) {
    event.number =
        ParseInteger(Need(tokens, at, "a message number"), Range::kUnsigned, "a message number");
    // Need has shown that tokens.size() exceeds at, so the subtraction cannot wrap below zero.
    if (tokens.size() - at - 1 > MAX_EVENT_ARGS) {
      Fail("expected at most " + std::to_string(MAX_EVENT_ARGS) + " message arguments");
    }
    for (std::size_t i = at + 1; i < tokens.size(); ++i) {
      const Token& token = tokens[i];
      MessageArg arg;
      if (IsHexBlock(token)) {
        arg.kind = MessageArg::Kind::kBlock;
        arg.block = ParseHexBlock(token);
      } else if (!token.quoted && token.raw.compare(0, CB_PREFIX.size(), CB_PREFIX) == 0) {
        arg.kind = MessageArg::Kind::kCallback;
        arg.name = token.raw.substr(CB_PREFIX.size());
        CheckCallbackName(arg.name);
      } else {
        // Tested apart from ParseInteger to choose the message. Something like foo is told the
        // three forms allowed, while 0x1FFFFFFFF is an integer and is told that it must fit 32
        // bits.
        if (token.quoted || !ToInteger(token.raw)) {
          Fail("expected a message argument (an integer, hex:BYTES or cb:NAME), found " +
               Shown(token));
        }
        arg.word = ParseInteger(token, Range::kWord, "a message argument");
      }
      event.args.push_back(std::move(arg));
    }
    CheckSendArgs(event);
  }

  // Message 6 takes its block and its two callbacks as addresses that the module uses as they
  // are: a script names them (hex:, cb:) or leaves them null, never an address of its own making,
  // so that no script can make the program read or jump where nothing lies.
  void CheckSendArgs(const Event& event) {
    // Only the low 16 bits of the number decide, so 0x10006 is held to the same rules as 6.
    if ((event.number & MESSAGE_NUMBER_MASK) != SEND_MESSAGE) return;
    for (std::size_t i = 0; i < event.args.size(); ++i) {
      const MessageArg& arg = event.args[i];
      // A plain 0, in whatever form it is written, stands for a null address and is accepted in
      // each of the three places.
      const bool isNull = arg.kind == MessageArg::Kind::kWord && arg.word == 0;
      if (i == SEND_DATA_ARG && !isNull && arg.kind != MessageArg::Kind::kBlock) {
        Fail("expected message 6's data as hex:BYTES or 0");
      }
      if ((i == SEND_ON_SENT_ARG || i == SEND_ON_ACKED_ARG) && !isNull &&
          arg.kind != MessageArg::Kind::kCallback) {
        Fail("expected message 6's onSent and onAcked as cb:NAME or 0");
      }
    }
  }

  void CheckCallbackName(const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME_BYTES ||
        !std::all_of(name.begin(), name.end(), IsNameChar)) {
      Fail("expected a name of at most " + std::to_string(MAX_NAME_BYTES) +
           " letters, digits, '_', '-' or '.' after cb:, found " + FormatText(name));
    }
    // A set, so a name used again counts once. The limit applies over the whole script, with the
    // events of on rules included.
    callbackNames_.insert(name);
    if (callbackNames_.size() > CALLBACK_POOL_SIZE) {
      Fail("expected at most " + std::to_string(CALLBACK_POOL_SIZE) +
           " different cb: names in one script");
    }
  }

  static void ParseComm(const std::vector<Token>& tokens, std::size_t at, Event& event) {
    const Token& block = Need(tokens, at, "hex:BYTES");
    if (!IsHexBlock(block)) Fail("expected hex:BYTES after comm, found " + Shown(block));
    // Set on each path that returns, which ScriptSession::Comm relies on when it dereferences the
    // data.
    event.data = ParseHexBlock(block);
    if (at + 1 < tokens.size()) {
      const auto count = OptionValue(tokens[at + 1], "count");
      if (!count) Fail("expected count=N after the bytes, found " + Shown(tokens[at + 1]));
      event.size = ParseOption(*count, Range::kUnsigned, "a count after count=");
    }
    // Looks past the place of count=N; if that option is absent, at + 2 lies beyond the last token
    // and nothing is reported.
    NoMore(tokens, at + 2, "count=N");
  }

  Directive ParseDirective(const std::vector<Token>& tokens, Event& ruleEvent) {
    Directive directive;
    const std::string& word = tokens[0].raw;
    if (word == "hide") {
      directive.kind = DirectiveKind::kHide;
      // At least one name is required; the loop then takes as many as the line gives.
      Need(tokens, 1, "an operation name after hide");
      for (std::size_t i = 1; i < tokens.size(); ++i) {
        const auto& names = TraceOperationNames();
        if (std::find(names.begin(), names.end(), tokens[i].raw) == names.end()) {
          Fail("expected a host operation name (such as GetTickCount or TaggedAlloc), found " +
               Shown(tokens[i]));
        }
        directive.ops.push_back(tokens[i].raw);
      }
    } else if (word == "on") {
      ParseOn(tokens, directive, ruleEvent);
    } else {
      ParseSet(tokens, directive);
    }
    return directive;
  }

  void ParseOn(const std::vector<Token>& tokens, Directive& directive, Event& ruleEvent) {
    directive.kind = DirectiveKind::kOn;
    // The first bare do ends the prefix; a quoted "do" can be part of it.
    std::size_t doAt = 1;
    while (doAt < tokens.size() && !(tokens[doAt].raw == "do" && !tokens[doAt].quoted)) ++doAt;
    if (doAt == tokens.size()) Fail("expected do EVENT after the prefix of on");
    if (doAt == 1) Fail("expected a prefix of a trace line between on and do");
    // Quoted texts compare in the form trace lines write them.
    for (std::size_t i = 1; i < doAt; ++i) {
      if (i != 1) directive.prefix += ' ';
      // A quoted text is decoded and written again by FormatText, so different spellings of the
      // same text, such as \x41 and A, give the same prefix.
      directive.prefix += tokens[i].quoted ? FormatText(tokens[i].value) : tokens[i].raw;
    }
    const Token& event = Need(tokens, doAt + 1, "an event after do");
    if (event.quoted || EventWords().count(event.raw) == 0) {
      Fail("expected an event after do (a directive is not allowed there), found " + Shown(event));
    }
    // Counted per parser and so per script; the rule that exceeds the limit fails before its event
    // is parsed.
    if (++rules_ > MAX_RULES) {
      Fail("expected at most " + std::to_string(MAX_RULES) + " on rules in one script");
    }
    ruleEvent = ParseEvent(tokens, doAt + 1);
  }

  static void ParseSet(const std::vector<Token>& tokens, Directive& directive) {
    // The settings with Range::kWord are the ones that Apply casts to a signed 32-bit value, so a
    // script may write them negative: set speed -1 is stored as 0xFFFFFFFF and becomes -1 again
    // there.
    static const std::map<std::string_view, std::pair<DirectiveKind, Range>> numeric = {
        {"ctx", {DirectiveKind::kSetCtx, Range::kUnsigned}},
        {"comm", {DirectiveKind::kSetComm, Range::kUnsigned}},
        {"kind", {DirectiveKind::kSetKind, Range::kWord}},
        {"speed", {DirectiveKind::kSetSpeed, Range::kWord}},
        {"resume", {DirectiveKind::kSetResume, Range::kWord}},
        {"register-fail", {DirectiveKind::kSetRegisterFail, Range::kUnsigned}},
        {"time", {DirectiveKind::kSetTime, Range::kUnsigned}},
    };
    const Token& what = Need(tokens, 1,
                             "what to set (ctx, comm, kind, speed, resume, db, write, "
                             "alloc, register-fail, time)");
    const Token& value = Need(tokens, 2, "a value to set");
    NoMore(tokens, 3, "the value");
    if (const auto it = numeric.find(what.raw); it != numeric.end() && !what.quoted) {
      directive.kind = it->second.first;
      directive.value = ParseInteger(value, it->second.second, "a value");
    } else if (what.raw == "db") {
      directive.kind = DirectiveKind::kSetDb;
      if (IsHexBlock(value)) {
        directive.db = ParseHexBlock(value);
      } else if (value.raw != "none") {
        Fail("expected hex:RECORD or none after set db, found " + Shown(value));
      }
    } else if (what.raw == "write" || what.raw == "alloc") {
      directive.kind = what.raw == "write" ? DirectiveKind::kSetWrite : DirectiveKind::kSetAlloc;
      if (value.raw != "ok" && value.raw != "fail") {
        Fail("expected ok or fail after set " + what.raw + ", found " + Shown(value));
      }
      directive.ok = value.raw == "ok";
    } else {
      Fail(
          "expected ctx, comm, kind, speed, resume, db, write, alloc, register-fail or time "
          "after set, found " +
          Shown(what));
    }
  }

  Script& script_;
  // Both members last for the whole parse, so they carry the limits across lines.
  std::set<std::string> callbackNames_;
  std::size_t rules_ = 0;
};

}  // namespace

// The names that hide accepts, compared exactly and with case. A name missing here makes the
// script fail to parse instead of hiding nothing.
const std::vector<std::string>& TraceOperationNames() {
  static const std::vector<std::string> names = {
      "RegisterHandler",
      "UnregisterHandler",
      "SendToolMessage",
      "PostToolMessage",
      "SetCommDataCallback",
      "SetFatalErrorCallback",
      "Write_Comm",
      "Flush_Comm",
      "CreateTimerEvent",
      "DeleteTimerEvent",
      "IDB_Get",
      "TaggedAlloc",
      "TaggedFree",
      "DiagString",
      "DiagEvent",
      "DiagDetail",
      "DiagFormat",
      "GetTickCount",
      "Callback",
  };
  return names;
}

ParseResult ParseScript(std::string_view text) {
  ParseResult result;
  if (text.size() > MAX_SCRIPT_BYTES) {
    result.error = ParseError{
        0, "expected a script of at most " + std::to_string(MAX_SCRIPT_BYTES) + " bytes"};
    return result;
  }
  Parser parser(result.script);
  std::size_t number = 0;
  std::size_t start = 0;
  // The <= lets the text after the last newline count as a line, even an empty one. For "a\nb" the
  // lines start at 0 and 2; the second find meets no newline, end becomes 3, and start = 4 ends
  // the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    ++number;
    try {
      parser.Line(number, text.substr(start, end - start));
    } catch (const Failure& failure) {
      result.error = ParseError{number, failure.message};
      // Drops the items already parsed, so a result with an error never carries half a script.
      result.script = Script{};
      return result;
    }
    start = end + 1;
  }
  return result;
}

}  // namespace t7::testhost
