/*
 * Plays the host in memory: service calls change its tables and counters, then pass one trace line
 * to Record. Record stores the line, runs matching rules and may run the counted action, all
 * before the service returns. Those events can call back into the double, so services settle their
 * answer first and keep it in locals; GetTickCount alone reads its answer afterwards. HostConfig
 * steers the answers, and the Fire and Call methods go the other way, from the host into the
 * installed callbacks.
 */
#include "testhost/host_double.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "host/callback_pool.h"
#include "link/constants.h"
#include "testhost/trace_format.h"

namespace t7::testhost {

namespace {

using ScriptCallbacks = CallbackPool<CALLBACK_POOL_SIZE>;

constexpr std::int32_t REGISTER_OK = 1;
constexpr std::int32_t REGISTER_FAILED = 0;
constexpr std::uint32_t WRITE_TAKEN = 1;
constexpr std::uint32_t WRITE_REFUSED = 0;
constexpr std::int32_t POST_QUEUED = 1;
constexpr std::int32_t POST_REFUSED = 0;
constexpr std::int32_t FREED = 1;
constexpr std::int32_t NOT_FREED = 0;
// The answer to a tool message that is not one of the four ID_COMM queries handled in
// SendToolMessage.
constexpr std::int32_t ANSWER_NONE = 0;
constexpr std::int32_t CALLBACK_RESULT = 0;

// A few words joined by single blanks, as trace lines are written.
class Line {
 public:
  explicit Line(const char* op) : text_(op) {}
  // The blank goes in front of each word, so a line never ends in one; Line("SendToolMessage") <<
  // 1 << 34 << 15 gives "SendToolMessage 1 34 15".
  Line& operator<<(const std::string& word) {
    text_ += ' ';
    text_ += word;
    return *this;
  }
  Line& operator<<(std::uint32_t value) { return *this << FormatUnsigned(value); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Where HostWord is wider than 32 bits, the upper bits are dropped, so a trace shows the same
// number whatever the word size.
std::uint32_t Low32(HostWord value) {
  return static_cast<std::uint32_t>(value);
}

// Lengths come from the caller, so they are capped before memory is read or printed: Bounded(300,
// 256) is 256, Bounded(3, 256) stays 3.
std::size_t Bounded(std::uint32_t length, std::size_t limit) {
  return std::min<std::size_t>(length, limit);
}

}  // namespace

// The pool outlives this object, while each slot's context points into pooled_, so the slots must
// be given back before the deque goes.
HostDouble::~HostDouble() {
  for (const Pooled& pooled : pooled_) ScriptCallbacks::Release(pooled.function);
}

bool HostDouble::IsHidden(std::string_view op) const {
  return std::find(hidden_.begin(), hidden_.end(), op) != hidden_.end();
}

void HostDouble::On(std::string prefix, std::function<void()> event) {
  rules_.push_back(Rule{std::move(prefix), std::move(event), false});
}

// Bypasses Record, so the hidden list does not apply and the host call count stays as it is.
void HostDouble::Emit(std::string line) {
  if (!muted_) lines_.push_back(std::move(line));
}

std::vector<std::string> HostDouble::TakeLines() {
  std::vector<std::string> taken;
  taken.swap(lines_);
  return taken;
}

// Turns the relative n into an absolute call number: after 5 host calls, n = 3 stores 8. An n of 0
// stores 0, which no call matches because Record increments before it compares.
void HostDouble::OnCall(std::uint64_t n, std::function<void()> action) {
  actionAt_ = n == 0 ? 0 : hostCalls_ + n;
  action_ = std::move(action);
}

// Muting returns before the count, so muted calls do not advance hostCalls_. Rules run before the
// increment, so host calls made by a rule are numbered ahead of the call that triggered it. With
// OnCall(1) and a rule that itself makes a host call, the action runs inside that inner call.
void HostDouble::Record(const std::string& line, bool hostCall) {
  if (muted_) return;
  // A line without a blank, such as "GetTickCount", makes find return npos, and substr then yields
  // the whole line.
  const std::string_view op = std::string_view(line).substr(0, line.find(' '));
  if (!IsHidden(op)) lines_.push_back(line);
  TryRules(line);
  if (!hostCall || ++hostCalls_ != actionAt_ || !action_) return;
  // Moved out and cleared before it runs, so the action can install a successor through OnCall
  // without that being wiped afterwards.
  const std::function<void()> action = std::move(action_);  // once: its own calls pass by
  action_ = nullptr;
  actionAt_ = 0;
  action();
}

// The match is on plain text, not on whole words: the prefix "SendToolMessage 1 3" also matches
// "SendToolMessage 1 34 15", and an empty prefix matches any line. The size is read again on each
// pass, so a rule added by an event is still tried against the current line.
void HostDouble::TryRules(const std::string& line) {
  if (ruleNesting_ >= MAX_RULE_NESTING) return;
  // By index, and the event copied out: an event may add rules, which moves the vector.
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (rules_[i].used || line.compare(0, rules_[i].prefix.size(), rules_[i].prefix) != 0) {
      continue;
    }
    rules_[i].used = true;  // before the event, so an event that re-triggers its rule ends
    const std::function<void()> event = rules_[i].event;
    ++ruleNesting_;
    event();
    --ruleNesting_;
  }
}

HostCallback HostDouble::NamedCallback(const std::string& name) {
  const auto found = pooledIndex_.find(name);
  if (found != pooledIndex_.end()) return pooled_[found->second].function;
  // The entry is made before a slot is acquired because its address becomes the slot's context.
  // Appending to a deque leaves existing elements where they are, so earlier contexts stay valid.
  Pooled& pooled = pooled_.emplace_back(Pooled{this, name, nullptr});
  pooled.function = ScriptCallbacks::Acquire({&RunPooled, &pooled});
  if (pooled.function == nullptr) {
    // Removes the half-made entry. The name is not indexed either, so a later request for it tries
    // the pool again.
    pooled_.pop_back();
    return nullptr;
  }
  pooledIndex_.emplace(name, pooled_.size() - 1);
  return pooled.function;
}

const std::string* HostDouble::CallbackNameOf(HostWord address) const {
  for (const Pooled& pooled : pooled_) {
    if (FunctionAddress(pooled.function) == address) return &pooled.name;
  }
  return nullptr;
}

std::int32_t HostDouble::RunPooled(void* context) {
  const auto* pooled = static_cast<const Pooled*>(context);
  // Passing false keeps this out of the host call count, while rules can still match the "Callback
  // NAME" line.
  pooled->host->Record("Callback " + pooled->name, false);
  return CALLBACK_RESULT;
}

std::optional<HostDouble::Posted> HostDouble::TakePosted() {
  if (posted_.empty()) return std::nullopt;
  Posted oldest = std::move(posted_.front());
  posted_.pop_front();
  return oldest;
}

std::string HostDouble::NameOf(std::uintptr_t address, const char* fallback) const {
  const std::string* name = names_.Find(address);
  return name != nullptr ? *name : std::string(fallback);
}

std::string HostDouble::HandlerName(ToolHandler handler) const {
  return NameOf(FunctionAddress(handler), NAME_UNKNOWN);
}

std::string HostDouble::TimerName(const Timer& timer) const {
  const char* fallback = timer.period == TICK_TIMER_PERIOD    ? NAME_ON_TICK
                         : timer.period == FRAME_TIMER_PERIOD ? NAME_ON_FRAME_TIMER
                                                              : NAME_UNKNOWN;
  return NameOf(FunctionAddress(timer.callback), fallback);
}

// Searches from the newest timer back. Firing does not remove the timer, so it can fire again
// until DeleteTimerEvent takes it away.
bool HostDouble::FireTimer(std::string_view name) {
  for (auto it = timers_.rbegin(); it != timers_.rend(); ++it) {
    if (TimerName(*it) != name) continue;
    const Timer timer = *it;  // the callback may delete its own timer
    timer.callback(timer.id, timer.context);
    return true;
  }
  return false;
}

// The result is written only when a callback is installed; on false the caller's variable keeps
// its old value.
bool HostDouble::CallCommData(const std::uint8_t* bytes, std::uint32_t count,
                              std::int32_t& result) {
  if (commCallback_ == nullptr) return false;
  result = commCallback_(bytes, count);
  return true;
}

bool HostDouble::CallFatalError(const char* text, std::int32_t& result) {
  if (fatalCallback_ == nullptr) return false;
  result = fatalCallback_(0, text);
  return true;
}

std::size_t HostDouble::LiveBlocks(std::string_view tag) const {
  return static_cast<std::size_t>(
      std::count_if(blocks_.begin(), blocks_.end(),
                    [tag](const auto& entry) { return entry.second.tag == tag; }));
}

// Grouping through a map sorts the tags, so the same leaks give the same text whatever the block
// addresses. Posted messages, handler registrations and a block kept in lastFreed_ are not
// reported.
std::string HostDouble::LeakReport() const {
  std::map<std::string, std::size_t> byTag;
  for (const auto& entry : blocks_) ++byTag[entry.second.tag];
  std::string report;
  for (const auto& [tag, count] : byTag) {
    report += std::to_string(count) + " live block(s) tagged " + FormatText(tag) + "; ";
  }
  for (const Timer& timer : timers_) {
    report += "timer " + FormatUnsigned(timer.id) + " (" + TimerName(timer) + ") not deleted; ";
  }
  if (badFrees_ != 0) report += std::to_string(badFrees_) + " free(s) of unknown blocks; ";
  return report;
}

// Builds the tail of a message line, each part led by a blank so it can be appended directly.
// Where the first argument is known to be a pointer, its contents are printed in place of the
// address, which could differ between runs.
std::string HostDouble::MessageArgs(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                    std::uint32_t argc, const HostWord* args,
                                    bool callbacksByName) const {
  if (args == nullptr) return {};
  const std::size_t count = Bounded(argc, MAX_MESSAGE_ARGS);
  std::string out;
  std::size_t i = 0;
  if (dest == ID_ALERT && msg == MSG_ALERT && count >= 1) {
    out += ' ' + FormatCText(reinterpret_cast<const char*>(args[0]), MAX_TRACE_TEXT);
    // Only the pointer is skipped. In the token case the length is printed again as a number, so
    // arguments {block, 3, 7} give the hex of 3 bytes, then 3, then 7.
    i = 1;
  } else if (cls == CLASS_TOKEN && count >= 2) {
    const auto* block = reinterpret_cast<const void*>(args[0]);
    out += ' ' + FormatHex(block, Bounded(Low32(args[1]), MAX_TRACE_BLOCK));
    i = 1;
  }
  for (; i < count; ++i) {
    const std::string* name = callbacksByName ? CallbackNameOf(args[i]) : nullptr;
    out += ' ';
    out += name != nullptr ? "cb:" + *name : FormatUnsigned(Low32(args[i]));
  }
  return out;
}

std::int32_t HostDouble::RegisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                         ToolHandler handler, HostWord, HostWord) {
  // Counts failed calls too: with registerFail = 2 the second call fails, leaves no registration,
  // and the third succeeds. The count also advances while muted.
  ++registerCalls_;
  const bool fails = config_.registerFail != 0 && registerCalls_ == config_.registerFail;
  if (!fails) registrations_.push_back(Registration{cls, toolId, handler});
  Record((Line("RegisterHandler") << cls << toolId << HandlerName(handler)).str());
  return fails ? REGISTER_FAILED : REGISTER_OK;
}

// Removes at most one registration, the first that matches in class, tool and handler, so a
// handler registered twice needs two calls. The answer is REGISTER_OK even when nothing matched.
std::int32_t HostDouble::UnregisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                           ToolHandler handler) {
  const auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
    return r.cls == cls && r.toolId == toolId && r.handler == handler;
  });
  if (it != registrations_.end()) registrations_.erase(it);
  Record((Line("UnregisterHandler") << cls << toolId << HandlerName(handler)).str());
  return REGISTER_OK;
}

std::int32_t HostDouble::SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                         std::int32_t*, std::uint32_t argc, const HostWord* args) {
  // Picked before Record, so a rule that changes the config during this call affects the next
  // query, not this one.
  std::int32_t answer = ANSWER_NONE;
  if (dest == ID_COMM) {
    switch (msg) {
      case MSG_RESUME_QUERY:
        answer = config_.resume;
        break;
      case MSG_COMM_HANDLE:
        answer = static_cast<std::int32_t>(config_.commHandle);
        break;
      case MSG_CONNECTION_KIND:
        answer = config_.kind;
        break;
      case MSG_LINE_SPEED:
        answer = config_.speed;
        break;
      default:
        break;
    }
  }
  Record((Line("SendToolMessage") << cls << dest << msg).str() +
         MessageArgs(cls, dest, msg, argc, args, false));
  return answer;
}

std::int32_t HostDouble::PostToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                         std::uint32_t argc, const HostWord* args) {
  const bool queued = posted_.size() < MAX_POSTED;
  if (queued) {
    Posted posted{cls, dest, msg, {}};
    // A null args counts as no arguments whatever argc says. The words are copied, but memory they
    // point to is not, so it must still be valid when the message is delivered.
    const std::size_t count = args == nullptr ? 0 : Bounded(argc, MAX_MESSAGE_ARGS);
    posted.args.assign(args, args + count);
    // Pads short messages with zeros so a receiver can read the first four arguments: one argument
    // 9 is kept as 9, 0, 0, 0.
    if (posted.args.size() < MESSAGE_ARGS_MIN) posted.args.resize(MESSAGE_ARGS_MIN, 0);
    posted_.push_back(std::move(posted));
  }
  // A refused message is traced like a queued one; the line does not tell them apart.
  Record((Line("PostToolMessage") << cls << dest << msg).str() +
         MessageArgs(cls, dest, msg, argc, args, true));
  return queued ? POST_QUEUED : POST_REFUSED;
}

void HostDouble::SetCommDataCallback(CommDataCallback callback) {
  commCallback_ = callback;
  Record(std::string("SetCommDataCallback ") +
         (callback == nullptr ? "none" : NameOf(FunctionAddress(callback), NAME_ON_COMM_DATA)));
}

void HostDouble::SetFatalErrorCallback(FatalErrorCallback callback) {
  fatalCallback_ = callback;
  Record(std::string("SetFatalErrorCallback ") +
         (callback == nullptr ? "none" : NameOf(FunctionAddress(callback), NAME_ON_FATAL_ERROR)));
}

std::uint32_t HostDouble::Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                                     std::uint32_t count) {
  // Counted even when writeOk is false. The count starts at 1, so a writeFail of 0 matches no
  // call, and a refused write still appears in the trace.
  ++writeCalls_;
  const bool taken = config_.writeOk && writeCalls_ != config_.writeFail;
  Record((Line("Write_Comm") << handle << FormatHex(bytes, Bounded(count, MAX_TRACE_BLOCK))).str());
  return taken ? WRITE_TAKEN : WRITE_REFUSED;
}

void HostDouble::Flush_Comm(std::uint32_t handle, std::uint32_t zero) {
  Record((Line("Flush_Comm") << handle << zero).str());
}

std::uint32_t HostDouble::CreateTimerEvent(std::uint32_t one, std::uint32_t periodMs,
                                           HostWord context, TimerCallback callback) {
  // Ids count up from 1, leaving 0 free to mean no timer. The local copy serves the trace and the
  // return value, since a rule fired by Record may delete the timer or move the vector.
  const Timer timer{nextTimerId_++, periodMs, context, callback};
  timers_.push_back(timer);
  Record((Line("CreateTimerEvent") << one << periodMs << Low32(context) << TimerName(timer)).str());
  return timer.id;
}

void HostDouble::DeleteTimerEvent(std::uint32_t timerId) {
  // An unknown id removes nothing, and the call is recorded all the same.
  std::erase_if(timers_, [timerId](const Timer& t) { return t.id == timerId; });
  Record((Line("DeleteTimerEvent") << timerId).str());
}

void* HostDouble::IDB_Get(std::uint32_t one, std::uint32_t recordId, void* buffer,
                          std::uint32_t* lengthCell, std::uint32_t) {
  void* found = nullptr;
  if (recordId == DB_RECORD_ID && config_.db && lengthCell != nullptr) {
    const std::vector<std::uint8_t>& record = *config_.db;
    // The cell holds the buffer's size on entry and the full record size on return. With a cell of
    // 20 and a 50-byte record, 20 bytes are copied and the cell becomes 50, which tells the caller
    // about the cut.
    const std::size_t copied = std::min<std::size_t>(*lengthCell, record.size());
    if (buffer != nullptr && copied != 0) std::memcpy(buffer, record.data(), copied);
    *lengthCell = static_cast<std::uint32_t>(record.size());
    // With a null buffer the result is null although the record exists; the cell still receives
    // its length.
    found = buffer;
  }
  Record((Line("IDB_Get") << one << recordId).str());
  return found;
}

void* HostDouble::TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t) {
  void* block = nullptr;
  const std::string tagText = tag == nullptr ? std::string() : std::string(tag);
  ++allocCalls_;
  // A zero-size request still gets a block of its own, as malloc(0) may.
  const std::size_t capacity = std::max<std::uint32_t>(size, 1);
  if (config_.allocOk && allocCalls_ != config_.allocFail) {
    Block made{tagText, nullptr, capacity};
    // The reused block keeps its original capacity: a 64-byte block handed out for 10 bytes still
    // counts as 64 when freed, and can serve a larger request later.
    if (config_.reuseFreed && lastFreed_ && lastFreed_->capacity >= capacity) {
      made = std::move(*lastFreed_);
      made.tag = tagText;
      lastFreed_.reset();
      // Clears the whole capacity, so a reused block starts out zeroed like a new one.
      std::fill_n(made.bytes.get(), made.capacity, 0);
    } else {
      made.bytes.reset(new unsigned char[capacity]());
    }
    // The address is taken before the move below; the heap bytes stay in place when their owner
    // moves into the map.
    block = made.bytes.get();
    blocks_.emplace(block, std::move(made));
  }
  Record("TaggedAlloc " + FormatCText(tag, MAX_TRACE_TEXT));
  return block;
}

std::int32_t HostDouble::TaggedFree(const char* tag, void* block) {
  std::int32_t result = NOT_FREED;
  if (block != nullptr) {
    const auto it = blocks_.find(block);
    if (it == blocks_.end()) {
      // A second free of the same block also lands here, because the first one took it out of the
      // map. A null block is refused without being counted.
      ++badFrees_;
    } else {
      // Keeps the memory alive past the erase and releases whichever block was held before, so
      // only the latest freed block can come back.
      if (config_.reuseFreed) lastFreed_ = std::move(it->second);
      blocks_.erase(it);
      result = FREED;
    }
  }
  Record("TaggedFree " + FormatCText(tag, MAX_TRACE_TEXT));
  return result;
}

void HostDouble::DiagString(std::uint32_t cls, const char* text) {
  Record((Line("DiagString") << cls << FormatCText(text, MAX_TRACE_TEXT)).str());
}

void HostDouble::DiagEvent(std::uint32_t code, const void* block, std::uint32_t length) {
  Record((Line("DiagEvent") << code << FormatHex(block, Bounded(length, MAX_TRACE_BLOCK))).str());
}

void HostDouble::DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                            const void* detail, std::uint32_t detailLength) {
  Record((Line("DiagDetail") << code << FormatHex(header, Bounded(headerLength, MAX_TRACE_BLOCK))
                             << FormatHex(detail, Bounded(detailLength, MAX_TRACE_BLOCK)))
             .str());
}

// The format is printed as it stands and the arguments follow as numbers; nothing is expanded, so
// conversions in the format need not match the arguments.
void HostDouble::DiagFormat(std::uint32_t two, std::uint32_t context, const char* format,
                            std::uint32_t argc, const HostWord* args) {
  Line line("DiagFormat");
  line << two << context << FormatCText(format, MAX_TRACE_TEXT);
  if (args != nullptr) {
    for (std::size_t i = 0; i < Bounded(argc, MAX_MESSAGE_ARGS); ++i) line << Low32(args[i]);
  }
  Record(line.str());
}

// The time is read after Record, so a rule on "GetTickCount" can set the value this very call
// returns.
std::uint32_t HostDouble::GetTickCount() {
  Record("GetTickCount");
  return config_.time;
}

}  // namespace t7::testhost
