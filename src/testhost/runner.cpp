/*
 * Plays scenario scripts against a loaded module and prints or checks what the host double
 * records. RunScriptFiles reads each path, RunScriptText parses the text and opens one
 * ScriptSession, and Step takes the items in script order: a directive changes the double's
 * settings, an event calls into the module. Results are emitted into the double's own lines, so a
 * result stands after whatever its call recorded, and Check compares those lines with the item's
 * expectations. Events can nest, because an on rule performs its event while an outer one is still
 * running.
 */
#include "testhost/runner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>

#include "testhost/trace_format.h"

namespace t7::testhost {

namespace {

// The host record given to ToolInit and the atom record: eight words each; which words the
// module reads is the host interface's (host/host_services.h).
constexpr std::size_t HOST_RECORD_WORDS = 8;
constexpr std::size_t ATOM_RECORD_WORDS = 8;
// Blocks of atoms and messages lie in zeroed buffers this long, so reading past them is safe.
constexpr std::size_t BLOCK_BUFFER_BYTES = 2048;
// The module counts the low 16 bits of a chunk's count; the chunk's buffer is that long at least.
constexpr std::uint32_t COUNT_LOW_BITS = 0xFFFF;
constexpr std::uint32_t POSTED_DELIVERY_MSG = 13;   // posted messages reach ToolMsgHandler as 13
constexpr std::size_t MAX_POST_DELIVERIES = 65536;  // per post event
constexpr HostWord UNUSED = 0;
// A script is text of some KiB (the largest of the corpus is 37 KiB): more is not a script, and
// an input without end (/dev/zero) must not be read into memory for ever.
constexpr std::size_t SCRIPT_MAX_BYTES = 4 * 1024 * 1024;
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
constexpr char EXPECT_PREFIX[] = "> ";
constexpr char NO_MORE_LINES[] = "(no more lines)";
constexpr char AFTER_DIRECTIVE[] = "(nothing: a directive prints no lines)";
constexpr char BEFORE_ANY_ITEM[] = "(nothing: no event before this line)";

// The cast compiles only where HostWord is wide enough to hold a pointer.
HostWord AddressOf(const void* pointer) {
  return reinterpret_cast<HostWord>(pointer);
}

// A zeroed buffer holding block, at least minimum bytes long (and never empty).
Bytes Padded(const Bytes& block, std::size_t minimum) {
  // The 1 gives even an empty block a real element, so data() is an address that can be handed to
  // the module. A block of 3 bytes with a minimum of 2048 gives 2048 bytes, the last 2045 of them
  // zero.
  Bytes buffer(std::max<std::size_t>({block.size(), minimum, 1}), 0);
  std::copy(block.begin(), block.end(), buffer.begin());
  return buffer;
}

std::string Ret(std::int32_t result) {
  return "= ret " + FormatSigned(result);
}

// A cell that still holds CELL_SENTINEL counts as not written and is shown as "-".
std::string CellRet(std::int32_t cell, std::int32_t result) {
  return "= cell " + (cell == CELL_SENTINEL ? std::string("-") : FormatSigned(cell)) + " ret " +
         FormatSigned(result);
}

std::string Where(std::string_view name, std::size_t line) {
  return std::string(name) + ":" + std::to_string(line) + ": ";
}

void ReportMismatch(std::ostream& out, std::string_view name, std::size_t line,
                    const std::string& expected, const std::string& actual) {
  out << Where(name, line) << "expected: " << expected << '\n'
      << Where(name, line) << "actual:   " << actual << '\n';
}

// Check: the expectations of one item against its lines; false and a report at the first
// difference.
bool Check(std::string_view name, const Item& item, const std::vector<std::string>& lines,
           std::ostream& out) {
  const std::vector<Expectation>& expected = item.expectations;
  // An event without expectations passes whatever it printed; only events that state at least one
  // line are checked.
  if (expected.empty()) return true;
  if (!item.isEvent) {
    ReportMismatch(out, name, expected.front().line, EXPECT_PREFIX + expected.front().text,
                   AFTER_DIRECTIVE);
    return false;
  }
  // Texts are compared before counts, so a wrong line is reported ahead of a missing or surplus
  // one. With 3 expectations and 5 lines, common is 3, and if those agree, lines[3] is reported as
  // the first surplus line.
  const std::size_t common = std::min(expected.size(), lines.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (expected[i].text != lines[i]) {
      ReportMismatch(out, name, expected[i].line, EXPECT_PREFIX + expected[i].text,
                     EXPECT_PREFIX + lines[i]);
      return false;
    }
  }
  if (expected.size() > common) {
    ReportMismatch(out, name, expected[common].line, EXPECT_PREFIX + expected[common].text,
                   NO_MORE_LINES);
    return false;
  }
  if (lines.size() > common) {
    // A surplus line has no expectation to point at, so the report names the last one; the early
    // return above ensures that there is one.
    const std::size_t line = expected.back().line;
    ReportMismatch(out, name, line, NO_MORE_LINES, EXPECT_PREFIX + lines[common]);
    return false;
  }
  return true;
}

}  // namespace

// Loading is muted because it belongs to no item of the script. The callbacks are asked for only
// after load, and both the getter and what it returns may be null, in which case they stay
// unnamed.
ScriptSession::ScriptSession(const ModuleEntryPoints& module)
    : module_(module), hostRecord_(HOST_RECORD_WORDS, 0) {
  host_.SetMuted(true);
  module_.load(host_);
  host_.SetMuted(false);
  host_.names().Add(module_.toolAtomHandler, "ToolAtomHandler");
  host_.names().Add(module_.toolMsgHandler, "ToolMsgHandler");
  host_.names().Add(module_.toolNotifyHandler, "ToolNotifyHandler");
  if (module_.callbacks != nullptr) {
    if (const EngineCallbacks* callbacks = module_.callbacks(); callbacks != nullptr) {
      host_.names().Add(callbacks->onCommData, NAME_ON_COMM_DATA);
      host_.names().Add(callbacks->onFatalError, NAME_ON_FATAL_ERROR);
      host_.names().Add(callbacks->onTick, NAME_ON_TICK);
      host_.names().Add(callbacks->onFrameTimer, NAME_ON_FRAME_TIMER);
    }
  }
}

// The destructor's body runs before the members are destroyed, so host_ still exists while the
// module unloads.
ScriptSession::~ScriptSession() {
  host_.SetMuted(true);
  module_.unload();
}

void ScriptSession::Apply(const Item& item) {
  const Directive& d = item.directive;
  HostConfig& config = host_.config();
  switch (d.kind) {
    case DirectiveKind::kSetCtx:
      // The record is never resized, so the address that Init passes stays valid and a later set
      // ctx changes the same words.
      hostRecord_[HOST_CONTEXT_WORD] = d.value;
      break;
    case DirectiveKind::kSetComm:
      config.commHandle = d.value;
      break;
    case DirectiveKind::kSetKind:
      config.kind = static_cast<std::int32_t>(d.value);
      break;
    case DirectiveKind::kSetSpeed:
      config.speed = static_cast<std::int32_t>(d.value);
      break;
    case DirectiveKind::kSetResume:
      config.resume = static_cast<std::int32_t>(d.value);
      break;
    case DirectiveKind::kSetDb:
      config.db = d.db;
      break;
    case DirectiveKind::kSetWrite:
      config.writeOk = d.ok;
      break;
    case DirectiveKind::kSetAlloc:
      config.allocOk = d.ok;
      break;
    case DirectiveKind::kSetRegisterFail:
      config.registerFail = d.value;
      break;
    case DirectiveKind::kSetTime:
      config.time = d.value;
      break;
    case DirectiveKind::kHide:
      for (const std::string& op : d.ops) host_.Hide(op);
      break;
    case DirectiveKind::kOn: {
      const Event* event = &item.event;  // the script outlives the session
      // The rule keeps a pointer into item, so Apply must be given the script's own element and
      // not a temporary copy. The rule performs its event on this same session.
      host_.On(d.prefix, [this, event] { Perform(*event); });
      break;
    }
  }
}

std::vector<std::string> ScriptSession::Step(const Item& item) {
  // Drops lines left from before, so that the returned ones belong to this item alone.
  host_.TakeLines();
  if (item.isEvent) {
    Perform(item.event);
  } else {
    Apply(item);
  }
  return host_.TakeLines();
}

// May be entered again through an on rule before an earlier call has returned. Buffers, argument
// words and cells are locals of each call, so a nested event leaves those of the outer one alone.
void ScriptSession::Perform(const Event& event) {
  switch (event.kind) {
    case EventKind::kInit:
      Init();
      break;
    case EventKind::kEnd:
      // The call is Emit's argument, so it finishes first and its result comes after the lines
      // recorded during it.
      host_.Emit(Ret(module_.toolEnd(UNUSED)));
      break;
    case EventKind::kAtom:
      Atom(event);
      break;
    case EventKind::kMsg:
      Msg(event);
      break;
    case EventKind::kNotify:
      Handler(module_.toolNotifyHandler, event.number, nullptr);
      break;
    case EventKind::kComm:
      Comm(event);
      break;
    case EventKind::kTick:
      Timer(NAME_ON_TICK);
      break;
    case EventKind::kFrameTimer:
      Timer(NAME_ON_FRAME_TIMER);
      break;
    case EventKind::kFatal:
      Fatal(event);
      break;
    case EventKind::kPost:
      Post();
      break;
  }
}

void ScriptSession::Init() {
  const std::int32_t result = module_.toolInit(UNUSED, UNUSED, UNUSED, UNUSED, UNUSED, UNUSED,
                                               AddressOf(hostRecord_.data()), UNUSED);
  host_.Emit(Ret(result));
}

void ScriptSession::Handler(ToolHandler handler, std::uint32_t number, const HostWord* data) {
  std::int32_t cell = CELL_SENTINEL;  // a cell of its own for every call, nested ones too
  const std::int32_t result = handler(number, &cell, UNUSED, data);
  host_.Emit(CellRet(cell, result));
}

void ScriptSession::Atom(const Event& event) {
  const Bytes buffer = event.data ? Padded(*event.data, BLOCK_BUFFER_BYTES) : Bytes();
  std::vector<HostWord> record(ATOM_RECORD_WORDS, 0);
  // An atom without hex: passes a null address, not the address of an empty buffer.
  record[ATOM_DATA_WORD] = event.data ? AddressOf(buffer.data()) : 0;
  // len= overrides the real length: hex:0102 alone passes 2, hex:0102 len=5 passes 5, and len=5
  // without data passes 5 with a null address.
  record[ATOM_LENGTH_WORD] =
      event.size.value_or(event.data ? static_cast<std::uint32_t>(event.data->size()) : 0);
  record[ATOM_RESULT_WORD] = event.word6;
  Handler(module_.toolAtomHandler, event.number, record.data());
}

void ScriptSession::Msg(const Event& event) {
  std::vector<Bytes> blocks;  // alive until the handler returns
  blocks.reserve(event.args.size());
  // Arguments the script leaves out are zero, and there are at least MESSAGE_ARGS_MIN words
  // however few it gives.
  std::vector<HostWord> args(std::max(event.args.size(), MESSAGE_ARGS_MIN), 0);
  for (std::size_t i = 0; i < event.args.size(); ++i) {
    const MessageArg& arg = event.args[i];
    switch (arg.kind) {
      case MessageArg::Kind::kWord:
        args[i] = arg.word;
        break;
      case MessageArg::Kind::kBlock:
        blocks.push_back(Padded(arg.block, BLOCK_BUFFER_BYTES));
        args[i] = AddressOf(blocks.back().data());
        break;
      case MessageArg::Kind::kCallback:
        args[i] = FunctionAddress(host_.NamedCallback(arg.name));
        break;
    }
  }
  Handler(module_.toolMsgHandler, event.number, args.data());
}

void ScriptSession::Comm(const Event& event) {
  // The dereference relies on ParseComm, which gives each comm event its data or fails.
  const Bytes& bytes = *event.data;
  const std::uint32_t count = event.size.value_or(static_cast<std::uint32_t>(bytes.size()));
  // Only the low 16 bits size the buffer, while the callback gets the whole count. Two bytes with
  // count=0x10005 make a buffer of 5 bytes and a passed count of 0x10005.
  const Bytes buffer = Padded(bytes, count & COUNT_LOW_BITS);
  std::int32_t result = 0;
  if (host_.CallCommData(buffer.data(), count, result)) {
    host_.Emit(Ret(result));
  } else {
    host_.Emit("! no comm callback");
  }
}

void ScriptSession::Timer(const char* name) {
  // A timer that fires adds no result line of its own; only its absence is reported here.
  if (!host_.FireTimer(name)) host_.Emit(std::string("! no ") + name + " timer");
}

void ScriptSession::Fatal(const Event& event) {
  std::int32_t result = 0;
  if (host_.CallFatalError(event.text.c_str(), result)) {  // the text ends at its first NUL
    host_.Emit(Ret(result));
  } else {
    host_.Emit("! no fatal callback");
  }
}

void ScriptSession::Post() {
  // A handler may post again while its message is delivered, and such messages are delivered by
  // the same event. The bound ends an exchange that would otherwise go on for ever; after it, the
  // event simply returns.
  for (std::size_t delivered = 0; delivered < MAX_POST_DELIVERIES; ++delivered) {
    std::optional<HostDouble::Posted> posted = host_.TakePosted();  // off the queue first
    if (!posted) return;
    Handler(module_.toolMsgHandler, POSTED_DELIVERY_MSG, posted->args.data());
  }
}

bool RunScriptText(const ModuleEntryPoints& module, ScriptMode mode, std::string_view name,
                   std::string_view text, std::ostream& out, std::ostream& err) {
  const ParseResult parsed = ParseScript(text);
  if (parsed.error) {
    err << Where(name, parsed.error->line) << parsed.error->message << '\n';
    return false;
  }
  const Script& script = parsed.script;
  bool passed = true;
  // Expectations ahead of the first item can match nothing, so a run fails on them, yet the items
  // are still performed. A trace ignores them.
  if (mode == ScriptMode::kRun && !script.leading.empty()) {
    ReportMismatch(out, name, script.leading.front().line,
                   EXPECT_PREFIX + script.leading.front().text, BEFORE_ANY_ITEM);
    passed = false;
  }
  // Declared after parsed, so it is destroyed first: the on rules point into the script's items.
  ScriptSession session(module);
  for (const Item& item : script.items) {
    const std::vector<std::string> lines = session.Step(item);
    if (mode == ScriptMode::kTrace) {
      // The trace has the form of a script: each item's text, then its lines behind the
      // expectation mark. Comments, blank lines and the old expectations are not carried over.
      out << item.text << '\n';
      for (const std::string& line : lines) out << EXPECT_PREFIX << line << '\n';
    } else if (!Check(name, item, lines, out)) {
      // The loop goes on after a mismatch, because later items depend on the module having seen
      // the earlier ones; one script can thus report several mismatches.
      passed = false;
    }
  }
  return passed;
}

bool ReadScriptFile(const std::string& path, std::string& text, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path + ": " + std::strerror(errno) + " (check the path)";
    return false;
  }
  text.clear();
  std::string chunk(READ_CHUNK_BYTES, '\0');
  // Reading stops at the first chunk that takes the text past the limit, so at most one chunk
  // beyond it is held. The last read usually comes up short and sets the stream's fail state,
  // hence gcount() for the bytes that really arrived.
  while (file && text.size() <= SCRIPT_MAX_BYTES) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  // The end of the file also stops the loop, but only bad() tells a read error from it.
  if (file.bad()) {
    *error = "cannot read " + path + ": read error (check the file)";
    return false;
  }
  if (text.size() > SCRIPT_MAX_BYTES) {
    *error = "cannot read " + path + ": more than " + std::to_string(SCRIPT_MAX_BYTES) +
             " bytes, which no script is (check the path)";
    text.clear();
    return false;
  }
  return true;
}

ScriptTotals RunScriptFiles(const ModuleEntryPoints& module, ScriptMode mode,
                            const std::vector<std::string>& paths, std::ostream& out,
                            std::ostream& err) {
  ScriptTotals totals;
  for (const std::string& path : paths) {
    std::string text;
    std::string error;
    if (!ReadScriptFile(path, text, &error)) {
      err << error << '\n';
      ++totals.unreadable;
      ++totals.failed;
      continue;
    }
    // The heading starts with #, which the parser skips as a comment.
    if (mode == ScriptMode::kTrace && paths.size() > 1) out << "# " << path << '\n';
    if (RunScriptText(module, mode, path, text, out, err)) {
      ++totals.passed;
    } else {
      ++totals.failed;
    }
  }
  if (mode == ScriptMode::kRun) out << totals.passed << " passed, " << totals.failed << " failed\n";
  return totals;
}

int ScriptExitStatus(const ScriptTotals& totals) {
  // An unreadable file outweighs mismatches: one unreadable and two mismatching files give
  // SCRIPT_EXIT_UNREADABLE.
  if (totals.unreadable != 0) return SCRIPT_EXIT_UNREADABLE;
  return totals.failed != 0 ? SCRIPT_EXIT_FAILED : SCRIPT_EXIT_PASSED;
}

}  // namespace t7::testhost
