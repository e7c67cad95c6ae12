// host_runtime.cpp: the host services for real, on one event loop.
#include "runtime/host_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/constants.h"
#include "module/tool_entry.h"

namespace t7::runtime {
namespace {

constexpr std::uint32_t WRITE_TAKEN = 1;  // Write_Comm: low 16 bits non-zero
constexpr std::uint32_t WRITE_REFUSED = 0;
constexpr std::int32_t REGISTER_FAILED = 0;
constexpr std::uint32_t NO_HOST_TIMER = 0;
constexpr std::int32_t NOT_UNDERSTOOD = 0;  // a tool's answer to a message it does not know
constexpr std::uint32_t ALERT_TEXT_ARG = 0;
constexpr std::uint32_t ALERT_FLAG_ARG = 1;
constexpr std::uint32_t ALERT_ARGS = 2;
constexpr std::size_t DELIVERY_MAX = LOW16_MASK;  // the module counts the low 16 bits only

}  // namespace

HostRuntime::HostRuntime(EventLoop& loop, RecordDatabase* database, DiagLog& log)
    : loop_(loop), database_(database), log_(log), bus_(loop) {
  bus_.RegisterTool(CLASS_MESSAGE, ID_COMM,
                    [this](std::uint32_t msg, std::int32_t*, std::uint32_t, const HostWord*) {
                      // The upper half of the message word is dropped, so 0x0002000F is handled as
                      // message 15.
                      return CommManager(msg & LOW16_MASK);
                    });
  bus_.RegisterTool(
      CLASS_MESSAGE, ID_ALERT,
      [this](std::uint32_t msg, std::int32_t*, std::uint32_t argc, const HostWord* args) {
        // Both the text and the flag must be there, since both are read below; further arguments
        // are ignored.
        if ((msg & LOW16_MASK) != MSG_ALERT || argc < ALERT_ARGS || args == nullptr) {
          return NOT_UNDERSTOOD;
        }
        const char* text = reinterpret_cast<const char*>(args[ALERT_TEXT_ARG]);
        // Listeners get a string of their own, and a null text becomes an empty one, as a string
        // cannot be built from null.
        const std::string copy = text != nullptr ? text : "";
        // A copy of the list: a listener may add or remove listeners.
        const auto listeners = alertListeners_;
        for (const auto& [id, listener] : listeners) listener(copy, args[ALERT_FLAG_ARG]);
        return RESULT_DONE;
      });
  bus_.RegisterTool(
      CLASS_MESSAGE, ID_ACTIVITY,
      [](std::uint32_t, std::int32_t*, std::uint32_t, const HostWord*) { return RESULT_DONE; });
}

HostRuntime::~HostRuntime() {
  // The module ends first, while the channel, the timers and the allocator still serve its
  // ToolEnd. Then the channel's handlers and the loop's timers go, because they hold this object's
  // address and the channel and loop may live on. Leaks are reported last, after the module has
  // had its chance to free its blocks.
  EndModule();
  AttachChannel(nullptr);
  for (auto& [id, timer] : timers_) loop_.CancelTimer(timer.loopTimer);
  timers_.clear();
  const std::string leaks = allocator_.LeakReport();
  if (!leaks.empty()) {
    std::string line;
    // Splits the report at its newlines, so each leak gets its own log entry and its own line on
    // standard error.
    for (char c : leaks) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      log_.Host("warning at exit: " + line);
      std::fprintf(stderr, "t7: warning: %s at exit\n", line.c_str());
      line.clear();
    }
  }
}

// The channel attached before must still exist here, because its handlers are cleared first. The
// module's callbacks and the input filter stay as they are across a change of channel.
void HostRuntime::AttachChannel(Channel* channel) {
  if (channel_ != nullptr) {
    channel_->SetDataHandler({});
    channel_->SetEndHandler({});
  }
  channel_ = channel;
  channelEnded_ = false;
  lineReleased_ = false;
  if (channel_ == nullptr) return;
  channel_->SetDataHandler(
      [this](const std::uint8_t* bytes, std::size_t count) { OnChannelData(bytes, count); });
  channel_->SetEndHandler([this](const std::string& text) { OnChannelEnd(text); });
  // Started after both handlers are set, so nothing the channel reports from its start on is
  // missed.
  channel_->Start();
}

std::int32_t HostRuntime::LoadModule() {
  t7::LoadModule(*this);
  // Set before ToolInit and whatever it returns, so EndModule also ends and unloads a module whose
  // ToolInit failed.
  loaded_ = true;
  return ToolInit(0, 0, 0, 0, 0, 0, reinterpret_cast<HostWord>(hostRecord_), 0);
}

void HostRuntime::EndModule() {
  if (!loaded_) return;
  // Cleared before ToolEnd, so an EndModule call made from inside it returns at once.
  loaded_ = false;
  ToolEnd(0);
  // The engine's counts go with it: they are kept here for the figures shown after the end.
  counters_.AddEngineCounts(t7::ModuleEngine()->Counts());
  t7::UnloadModule();
}

LinkCounters HostRuntime::Counters() const {
  // The live engine's counts go into a copy. Adding them to counters_ would count them again at
  // each call and once more in EndModule.
  LinkCounters counters = counters_;
  if (loaded_) counters.AddEngineCounts(t7::ModuleEngine()->Counts());
  return counters;
}

std::int32_t HostRuntime::SendAtom(std::uint32_t toolId, std::uint32_t atom, const void* data,
                                   std::uint32_t length, std::int32_t initialCell) {
  // The words other than data and length stay zero. The record and the cell are on this stack
  // frame, so a handler must not keep their addresses after the call.
  HostWord record[ATOM_RECORD_WORDS] = {};
  record[ATOM_DATA_WORD] = reinterpret_cast<HostWord>(data);
  record[ATOM_LENGTH_WORD] = length;
  std::int32_t cell = initialCell;
  bus_.Send(CLASS_ATOM, toolId, atom, &cell, ATOM_RECORD_WORDS, record);
  return cell;
}

std::int32_t HostRuntime::SendMessage(std::uint32_t toolId, std::uint32_t msg,
                                      const std::vector<HostWord>& args, std::int32_t initialCell) {
  std::int32_t cell = initialCell;
  bus_.Send(CLASS_MESSAGE, toolId, msg, &cell, static_cast<std::uint32_t>(args.size()),
            args.data());
  return cell;
}

std::uint64_t HostRuntime::AddAlertListener(AlertListener listener) {
  const std::uint64_t id = nextListener_++;
  alertListeners_.emplace_back(id, std::move(listener));
  return id;
}

// An unknown id does nothing. A listener removed while an alert is being handed out may still get
// that alert, since the handler walks a copy of the list.
void HostRuntime::RemoveAlertListener(std::uint64_t listener) {
  std::erase_if(alertListeners_, [&](const auto& entry) { return entry.first == listener; });
}

bool HostRuntime::ChannelGone() const {
  // The null test comes first; Write_Comm and CommManager rely on a false answer to mean that
  // channel_ can be used.
  return channel_ == nullptr || !channel_->IsOpen();
}

// The comm manager tool on ID_COMM.
std::int32_t HostRuntime::CommManager(std::uint32_t msg) {
  switch (msg) {
    case MSG_COMM_HANDLE:
      // A missing or closed channel answers with no handle and leaves lineReleased_ as it was.
      if (ChannelGone()) return static_cast<std::int32_t>(NO_COMM_HANDLE);
      if (lineReleased_) {
        // The module takes the channel again after the service released the line.
        lineReleased_ = false;
        channel_->ResumeReading();
      }
      return static_cast<std::int32_t>(COMM_HANDLE);
    case MSG_CONNECTION_KIND:
      // Asks just for an attached channel, so the kind is still told after the channel has closed.
      if (channel_ == nullptr) return NOT_UNDERSTOOD;
      return channel_->Kind() == ChannelKind::kSerial ? CONNECTION_SERIAL : CONNECTION_NETWORK;
    case MSG_LINE_SPEED:
      return channel_ != nullptr ? static_cast<std::int32_t>(channel_->LineSpeed()) : 0;
    case MSG_RESUME_QUERY:
      return ChannelGone() ? COMM_CHANNEL_GONE : COMM_CHANNEL_OK;
    case MSG_COMM_RELEASED:
      // The flag makes a repeated release harmless: reading is paused and logged once, until
      // MSG_COMM_HANDLE clears the flag and resumes reading. Without a channel the answer is the
      // same.
      if (channel_ != nullptr && !lineReleased_) {
        lineReleased_ = true;
        channel_->PauseReading();
        log_.Host("line released by the service: reading paused");
      }
      return RESULT_DONE;
    default:
      return NOT_UNDERSTOOD;
  }
}

void HostRuntime::OnChannelData(const std::uint8_t* bytes, std::size_t count) {
  // Counted before the filter, so bytesRead is what the channel gave, not what the filter passes
  // on through DeliverToModule.
  counters_.bytesRead += count;
  if (inputFilter_) {
    inputFilter_(bytes, count);
    return;
  }
  DeliverToModule(bytes, count);
}

void HostRuntime::DeliverToModule(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    // The module may stop reading (callback removed) inside any call: looked at each time.
    if (commData_ == nullptr) {
      // The rest is counted and thrown away; nothing is kept for a callback installed later.
      counters_.inputDropped += count;
      return;
    }
    // 70000 bytes go as 65535 and then 4465. A single call with 65536 would look empty to the
    // module, as the low 16 bits of that count are zero.
    const std::size_t piece = std::min(count, DELIVERY_MAX);
    commData_(bytes, static_cast<std::uint32_t>(piece));
    bytes += piece;
    count -= piece;
  }
}

void HostRuntime::OnChannelEnd(const std::string& text) {
  channelEnded_ = true;
  // Copied into the member before the callback, which gets a pointer into it; that pointer holds
  // until the next end text replaces it.
  endText_ = text;
  log_.Host("channel " + (channel_ != nullptr ? channel_->Name() : std::string("?")) +
            " ended: " + text);
  if (fatalError_ != nullptr) fatalError_(0, endText_.c_str());
}

std::int32_t HostRuntime::RegisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                          ToolHandler handler, HostWord, HostWord) {
  const std::int32_t result = bus_.Register(cls, toolId, handler);
  if (result == REGISTER_FAILED) {
    // Sized by the longest text possible, with both numbers at the 32-bit maximum.
    char text[sizeof "handler for class 4294967295 on tool 4294967295 refused"];
    std::snprintf(text, sizeof text, "handler for class %u on tool %u refused", cls, toolId);
    log_.Host(text);
  }
  return result;
}

std::int32_t HostRuntime::UnregisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                            ToolHandler handler) {
  return bus_.Unregister(cls, toolId, handler);
}

std::int32_t HostRuntime::SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                          std::int32_t* cell, std::uint32_t argc,
                                          const HostWord* args) {
  return bus_.Send(cls, dest, msg, cell, argc, args);
}

std::int32_t HostRuntime::PostToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                          std::uint32_t argc, const HostWord* args) {
  bus_.Post(cls, dest, msg, argc, args);
  // No handler's answer can be given here; the result says nothing about how the message was
  // received.
  return RESULT_DONE;
}

void HostRuntime::SetCommDataCallback(CommDataCallback callback) {
  // A null callback stops the reading: DeliverToModule looks at it before each piece and drops
  // what is left.
  commData_ = callback;
}

void HostRuntime::SetFatalErrorCallback(FatalErrorCallback callback) {
  fatalError_ = callback;
}

std::uint32_t HostRuntime::Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                                      std::uint32_t count) {
  // The order matters: ChannelGone guards the calls on channel_, and Write is reached only when
  // every other test has passed. Filling the queue exactly to WRITE_QUEUE_LIMIT is allowed: with
  // 10 bytes of room, a write of 10 goes on to the channel and one of 11 is refused.
  const bool refused = handle != COMM_HANDLE || ChannelGone() || bytes == nullptr ||
                       channel_->BytesWaiting() + count > WRITE_QUEUE_LIMIT ||
                       !channel_->Write(bytes, count);
  if (refused) {
    ++counters_.writesRefused;
    log_.Host("write of " + std::to_string(count) + " bytes refused: " +
              (ChannelGone() ? "the channel is closed" : "too much waiting unwritten"));
    return WRITE_REFUSED;
  }
  // Counts bytes when the channel takes them, which may be before they leave its queue.
  counters_.bytesWritten += count;
  return WRITE_TAKEN;
}

void HostRuntime::Flush_Comm(std::uint32_t handle, std::uint32_t) {
  if (handle == COMM_HANDLE && channel_ != nullptr) channel_->DropInput();
}

std::uint32_t HostRuntime::CreateTimerEvent(std::uint32_t, std::uint32_t periodMs, HostWord context,
                                            TimerCallback callback) {
  // A period of 0 is refused: on a SimulatedLoop such a timer would always be due again at the
  // same time, and the clock could not move on.
  if (callback == nullptr || periodMs == 0) return NO_HOST_TIMER;
  // Ids are not reused while a timer holds one, and never 0.
  while (nextTimer_ == NO_HOST_TIMER || timers_.count(nextTimer_) != 0) ++nextTimer_;
  const std::uint32_t id = nextTimer_++;
  // The task keeps the id and looks the timer up at each run, so it holds no reference into
  // timers_ that a deletion could break. The entry is added after the loop's timer starts, which
  // is in time because the task runs later, on the loop.
  const TimerId loopTimer = loop_.StartTimer(periodMs, true, [this, id] {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    const HostTimer timer = found->second;  // the callback may delete its own timer
    timer.callback(timer.context, id);
  });
  timers_.emplace(id, HostTimer{loopTimer, context, callback});
  return id;
}

void HostRuntime::DeleteTimerEvent(std::uint32_t timerId) {
  const auto found = timers_.find(timerId);
  if (found == timers_.end()) return;
  // Cancelled before the erase, which destroys the loop's id for it. Both steps are needed:
  // without the cancel, the loop would keep running a task that finds nothing.
  loop_.CancelTimer(found->second.loopTimer);
  timers_.erase(found);
}

void* HostRuntime::IDB_Get(std::uint32_t, std::uint32_t recordId, void* buffer,
                           std::uint32_t* lengthCell, std::uint32_t) {
  if (database_ == nullptr || buffer == nullptr || lengthCell == nullptr) return nullptr;
  std::string error;
  const auto record = database_->Get(recordId, &error);
  if (!record) {
    char id[sizeof "0x12345678"];
    std::snprintf(id, sizeof id, "0x%08X", recordId);
    log_.Host(std::string("record ") + id +
              (error.empty() ? " not in the database" : ": " + error));
    return nullptr;
  }
  // At most the capacity is copied; the cell tells the full length, so a longer record shows.
  const std::size_t copied = std::min<std::size_t>(*lengthCell, record->size());
  // An empty record may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (copied != 0) std::memcpy(buffer, record->data(), copied);
  *lengthCell = static_cast<std::uint32_t>(record->size());
  return buffer;
}

void* HostRuntime::TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t) {
  return allocator_.Alloc(tag, size);
}

std::int32_t HostRuntime::TaggedFree(const char* tag, void* block) {
  // The allocator decides whether the block is live under this tag; a refusal is logged and
  // returned as a failure. The tag may be null, so it is tested before it joins the text.
  if (allocator_.Free(tag, block)) return RESULT_DONE;
  log_.Host(std::string("free of a block that is not live (tag ") + (tag != nullptr ? tag : "") +
            ")");
  return RESULT_FAILED;
}

void HostRuntime::DiagString(std::uint32_t cls, const char* text) {
  log_.String(cls, text);
}

void HostRuntime::DiagEvent(std::uint32_t code, const void* block, std::uint32_t length) {
  // Goes through DiagDetail and not the log's own Event, so that the counters see the event as
  // well.
  DiagDetail(code, block, length, nullptr, 0);
}

void HostRuntime::DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                             const void* detail, std::uint32_t detailLength) {
  log_.Detail(code, header, headerLength, detail, detailLength);
  // Outside the log, so events are counted even when no file, standard error or sink receives
  // them.
  counters_.NoteEvent(code);
}

void HostRuntime::DiagFormat(std::uint32_t, std::uint32_t context, const char* format,
                             std::uint32_t argc, const HostWord* args) {
  log_.Format(context, format, argc, args);
}

// The loop's clock, so on a SimulatedLoop it is virtual time. Callers should subtract in unsigned
// 32-bit arithmetic, which survives the wrap: from 4294967290 to 4 is 10 ms.
std::uint32_t HostRuntime::GetTickCount() {
  // Wraps at 2^32 as the system's count does.
  return static_cast<std::uint32_t>(loop_.Now());
}

}  // namespace t7::runtime
