// host_double.h: the recording and scripted host double.
//
// HostDouble implements every host service: it answers as configured (HostConfig), keeps what a
// host keeps (live timers, installed callbacks, registrations, posted messages, tagged blocks) and
// records each call as one trace line. It is plain standard C++ so that the same code can serve a
// module built for another platform (there it sits behind the host library's real exports).
//
// Order inside a call: the operation takes effect first (timer id handed out, callback installed,
// message queued, block allocated), then the line is recorded, then the unused `On` rules whose
// prefix starts the line fire in the order they were added, each once, inside the call; then the
// call returns to the module. A hidden operation still fires rules; it is only not recorded.
//
// Naming of function pointers in lines goes through names() (see callback_names.h). When an
// address is not in the table the double falls back on what the operation says: a timer with
// period 3000 is OnTick and one with period 40000 is OnFrameTimer, the comm-data callback is
// OnCommData and the fatal-error callback is OnFatalError; anything else is "unknown".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_services.h"
#include "testhost/callback_names.h"

namespace t7::testhost {

// Bounds that keep a faulty module or a hostile script from running the double away.
inline constexpr std::size_t MAX_TRACE_BLOCK = 65536;  // bytes printed of one block
inline constexpr std::size_t MAX_TRACE_TEXT = 65536;   // bytes read of one NUL-terminated text
inline constexpr std::size_t MAX_MESSAGE_ARGS = 256;   // arguments printed or kept per message
inline constexpr std::size_t MAX_POSTED = 1 << 20;     // queued posted messages
inline constexpr std::size_t MAX_RULE_NESTING = 32;    // rules are not tried deeper than this
inline constexpr std::size_t MESSAGE_ARGS_MIN = 4;     // a delivered argument array is this long
inline constexpr std::int32_t CELL_SENTINEL = -559038737;  // 0xDEADBEEF: "left unchanged"

// Periods by which a timer is named when its callback's address is unknown.
inline constexpr std::uint32_t TICK_TIMER_PERIOD = TICK_PERIOD_MS;
inline constexpr std::uint32_t FRAME_TIMER_PERIOD = FRAME_TIMEOUT_MS;

inline constexpr char NAME_ON_COMM_DATA[] = "OnCommData";
inline constexpr char NAME_ON_FATAL_ERROR[] = "OnFatalError";
inline constexpr char NAME_ON_TICK[] = "OnTick";
inline constexpr char NAME_ON_FRAME_TIMER[] = "OnFrameTimer";
inline constexpr char NAME_UNKNOWN[] = "unknown";

// The host database record the double can hold.
inline constexpr std::uint32_t DB_RECORD_ID = INIT_RECORD_ID;

// HostConfig: how the double answers. The defaults are those of a fresh script.
struct HostConfig {
  std::uint32_t commHandle = 1;                 // ID_COMM's answer to message 15
  std::int32_t kind = 0;                        // ID_COMM's answer to message 16
  std::int32_t speed = 0;                       // ID_COMM's answer to message 17
  std::int32_t resume = 0;                      // ID_COMM's answer to message 7 (-1 refuses)
  std::optional<std::vector<std::uint8_t>> db;  // record DB_RECORD_ID, or none
  bool writeOk = true;                          // Write_Comm returns 1, else 0
  bool allocOk = true;                          // TaggedAlloc returns a block, else null
  std::uint32_t registerFail = 0;  // the N-th RegisterHandler returns 0 (1-based; 0: never)
  std::uint32_t allocFail = 0;     // the N-th TaggedAlloc returns null (1-based; 0: never)
  std::uint32_t writeFail = 0;     // the N-th Write_Comm returns 0 (1-based; 0: never)
  // The block freed last is handed out again by the next TaggedAlloc that fits in it, as a real
  // allocator may do: an element released inside a host call comes back at the same address.
  bool reuseFreed = false;
  std::uint32_t time = 0;  // GetTickCount's answer
};

class HostDouble : public HostServices {
 public:
  struct Timer {
    std::uint32_t id;
    std::uint32_t period;
    HostWord context;
    TimerCallback callback;
  };
  struct Posted {
    std::uint32_t cls;
    std::uint32_t dest;
    std::uint32_t msg;
    std::vector<HostWord> args;  // at least MESSAGE_ARGS_MIN values, the missing ones 0
  };
  struct Registration {
    std::uint32_t cls;
    std::uint32_t toolId;
    ToolHandler handler;
  };

  HostDouble() = default;
  ~HostDouble() override;
  HostDouble(const HostDouble&) = delete;
  HostDouble& operator=(const HostDouble&) = delete;

  HostConfig& config() { return config_; }
  CallbackNames& names() { return names_; }

  // Hide: lines of operation op (the first word of its line) are no longer recorded.
  void Hide(const std::string& op) { hidden_.push_back(op); }
  bool IsHidden(std::string_view op) const;

  // On: event runs inside the next host call whose line starts with prefix (once).
  void On(std::string prefix, std::function<void()> event);
  // OnCall: action runs inside the n-th host call from now (1-based), after that call's rules;
  // host calls made by the action count too. One action at a time; a new one replaces it.
  void OnCall(std::uint64_t n, std::function<void()> action);
  // HostCalls: host calls made so far (not the module's calls of pooled callbacks).
  std::uint64_t HostCalls() const { return hostCalls_; }

  // Emit: records a line that is not a host call (results, notes). Tries no rules.
  void Emit(std::string line);
  std::vector<std::string> TakeLines();
  const std::vector<std::string>& lines() const { return lines_; }
  // While muted nothing is recorded and no rule fires (loading and unloading the module).
  void SetMuted(bool muted) { muted_ = muted; }

  // NamedCallback: the pooled function standing for name, the same one for the double's life;
  // called, it records "Callback NAME" in this double. Null when the pool is used up.
  // CallbackNameOf: the name of one of the double's pooled functions, or null.
  HostCallback NamedCallback(const std::string& name);
  const std::string* CallbackNameOf(HostWord address) const;

  // What the host holds.
  CommDataCallback commCallback() const { return commCallback_; }
  FatalErrorCallback fatalCallback() const { return fatalCallback_; }
  const std::vector<Timer>& timers() const { return timers_; }  // live, oldest first
  const std::vector<Registration>& registrations() const { return registrations_; }
  std::size_t PostedCount() const { return posted_.size(); }
  // TakePosted: the oldest posted message, off the queue.
  std::optional<Posted> TakePosted();

  // TimerName: OnTick, OnFrameTimer (or a name from the table) for a timer.
  std::string TimerName(const Timer& timer) const;
  // The host calling the module back. Each is false when there is nothing to call.
  bool FireTimer(std::string_view name);  // the newest live timer of that name
  bool CallCommData(const std::uint8_t* bytes, std::uint32_t count, std::int32_t& result);
  bool CallFatalError(const char* text, std::int32_t& result);

  // Tagged blocks: live counts by the tag given to TaggedAlloc.
  std::size_t LiveBlocks() const { return blocks_.size(); }
  std::size_t LiveBlocks(std::string_view tag) const;
  std::size_t BadFrees() const { return badFrees_; }  // frees of blocks not handed out
  // LeakReport: empty when every block was freed and every timer deleted; else what is left.
  std::string LeakReport() const;

  // HostServices
  std::int32_t RegisterHandler(std::uint32_t cls, std::uint32_t toolId, ToolHandler handler,
                               HostWord zero1, HostWord zero2) override;
  std::int32_t UnregisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                 ToolHandler handler) override;
  std::int32_t SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                               std::int32_t* cell, std::uint32_t argc,
                               const HostWord* args) override;
  std::int32_t PostToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                               std::uint32_t argc, const HostWord* args) override;
  void SetCommDataCallback(CommDataCallback callback) override;
  void SetFatalErrorCallback(FatalErrorCallback callback) override;
  std::uint32_t Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                           std::uint32_t count) override;
  void Flush_Comm(std::uint32_t handle, std::uint32_t zero) override;
  std::uint32_t CreateTimerEvent(std::uint32_t one, std::uint32_t periodMs, HostWord context,
                                 TimerCallback callback) override;
  void DeleteTimerEvent(std::uint32_t timerId) override;
  void* IDB_Get(std::uint32_t one, std::uint32_t recordId, void* buffer, std::uint32_t* lengthCell,
                std::uint32_t zero) override;
  void* TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t zero) override;
  std::int32_t TaggedFree(const char* tag, void* block) override;
  void DiagString(std::uint32_t cls, const char* text) override;
  void DiagEvent(std::uint32_t code, const void* block, std::uint32_t length) override;
  void DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                  const void* detail, std::uint32_t detailLength) override;
  void DiagFormat(std::uint32_t two, std::uint32_t context, const char* format, std::uint32_t argc,
                  const HostWord* args) override;
  std::uint32_t GetTickCount() override;

 private:
  struct Rule {
    std::string prefix;
    std::function<void()> event;
    bool used;
  };
  // Pooled: a name bound to a function of the pool, and the context that function runs with.
  struct Pooled {
    HostDouble* host;
    std::string name;
    HostCallback function;
  };
  struct Block {
    std::string tag;
    std::unique_ptr<unsigned char[]> bytes;  // operator new's alignment suits any record
    std::size_t capacity;
  };

  // Record: a host call's line: recorded unless hidden, then the rules, then the counted action.
  // A pooled callback's line is recorded the same way but is no host call.
  void Record(const std::string& line, bool hostCall = true);
  void TryRules(const std::string& line);
  // RunPooled: what a pooled function does when the module calls it.
  static std::int32_t RunPooled(void* pooled);
  std::string NameOf(std::uintptr_t address, const char* fallback) const;
  std::string HandlerName(ToolHandler handler) const;
  std::string MessageArgs(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                          std::uint32_t argc, const HostWord* args, bool callbacksByName) const;

  HostConfig config_;
  CallbackNames names_;
  std::vector<std::string> hidden_;
  std::vector<Rule> rules_;
  std::size_t ruleNesting_ = 0;
  std::vector<std::string> lines_;
  bool muted_ = false;

  std::deque<Pooled> pooled_;  // in the order named; never moved, each is a slot's context
  std::map<std::string, std::size_t> pooledIndex_;

  CommDataCallback commCallback_ = nullptr;
  FatalErrorCallback fatalCallback_ = nullptr;
  std::vector<Timer> timers_;
  std::uint32_t nextTimerId_ = 1;
  std::vector<Registration> registrations_;
  std::uint32_t registerCalls_ = 0;
  std::deque<Posted> posted_;
  std::map<const void*, Block> blocks_;
  std::optional<Block> lastFreed_;  // kept for reuseFreed
  std::size_t badFrees_ = 0;
  std::uint32_t allocCalls_ = 0;
  std::uint32_t writeCalls_ = 0;
  std::uint64_t hostCalls_ = 0;
  std::uint64_t actionAt_ = 0;  // the host call that runs action_; 0: none
  std::function<void()> action_;
};

}  // namespace t7::testhost
