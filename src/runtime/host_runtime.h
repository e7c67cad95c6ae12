// host_runtime.h: the Linux host of the link module: the host services on one event loop, the
// comm manager tool on ID_COMM, the alert and activity tools, and the loading of the module
// through its entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host_services.h"
#include "runtime/channel.h"
#include "runtime/diag_log.h"
#include "runtime/event_loop.h"
#include "runtime/link_counters.h"
#include "runtime/message_bus.h"
#include "runtime/record_db.h"
#include "runtime/tagged_allocator.h"

namespace t7::runtime {

// The one channel handle that the comm manager gives out (ID_COMM message 15).
inline constexpr std::uint32_t COMM_HANDLE = 1;
inline constexpr std::uint32_t NO_COMM_HANDLE = 0;
// The context value in the second word of the host record given to ToolInit.
inline constexpr HostWord HOST_CONTEXT_VALUE = 0x5437;
inline constexpr std::size_t HOST_RECORD_WORDS = 8;
inline constexpr std::size_t ATOM_RECORD_WORDS = 6;
// ID_COMM's answers.
inline constexpr std::int32_t COMM_CHANNEL_OK = 0;  // message 7: the channel is there
inline constexpr std::int32_t COMM_CHANNEL_GONE = RESUME_REFUSED;  // message 7: it is not
inline constexpr std::uint32_t MSG_COMM_RELEASED = MSG_LINE_RELEASED;

class HostRuntime final : public HostServices {
 public:
  // database may be null (IDB_Get then finds nothing). The log's owner keeps it alive.
  HostRuntime(EventLoop& loop, RecordDatabase* database, DiagLog& log);
  ~HostRuntime() override;  // warns in the log about blocks still live
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // AttachChannel: the comm channel (the runtime does not own it; null: none, so message 15
  // answers 0). Its data and end handlers are the runtime's from now on, and it is started.
  // It must outlive the runtime, or be detached (AttachChannel(nullptr)) before it goes.
  void AttachChannel(Channel* channel);
  Channel* AttachedChannel() const { return channel_; }

  // LoadModule: t7::LoadModule, then ToolInit with the host record. ToolInit's result.
  std::int32_t LoadModule();
  // EndModule: ToolEnd and t7::UnloadModule when loaded; safe to call twice.
  void EndModule();

  // Host-side senders: an atom (with its atom record) or a message, synchronously; the result
  // cell's value afterwards. The cell starts as initialCell.
  std::int32_t SendAtom(std::uint32_t toolId, std::uint32_t atom, const void* data = nullptr,
                        std::uint32_t length = 0, std::int32_t initialCell = 0);
  std::int32_t SendMessage(std::uint32_t toolId, std::uint32_t msg,
                           const std::vector<HostWord>& args = {}, std::int32_t initialCell = 0);

  // Alerts that reached ID_ALERT (message 1: text, flag), in order, to every listener.
  using AlertListener = std::function<void(const std::string& text, HostWord flag)>;
  std::uint64_t AddAlertListener(AlertListener listener);
  void RemoveAlertListener(std::uint64_t listener);

  EventLoop& Loop() { return loop_; }
  MessageBus& Bus() { return bus_; }
  DiagLog& Log() { return log_; }
  TaggedAllocator& Allocator() { return allocator_; }
  // Counters: the channel's and the log's figures with the engine's counts of every module
  // loaded so far, the loaded one's as they stand now.
  LinkCounters Counters() const;
  std::size_t LiveTimers() const { return timers_.size(); }
  // The comm manager's view: the channel has ended (message 7 answers -1), the service released
  // the line and nobody has taken the channel since.
  bool ChannelGone() const;
  bool LineReleased() const { return lineReleased_; }
  // What the module installed.
  bool ModuleReading() const { return commData_ != nullptr; }
  // SetInputFilter: the channel's bytes go to filter instead of the module; it hands on what
  // the module is to get with DeliverToModule, in order. None: every byte goes to the module.
  using InputFilter = std::function<void(const std::uint8_t* bytes, std::size_t count)>;
  void SetInputFilter(InputFilter filter) { inputFilter_ = std::move(filter); }
  // DeliverToModule: bytes for the module's comm data callback, as the channel would give them.
  void DeliverToModule(const std::uint8_t* bytes, std::size_t count);

  // HostServices.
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
  struct HostTimer {
    TimerId loopTimer;
    HostWord context;
    TimerCallback callback;
  };
  std::int32_t CommManager(std::uint32_t msg);
  void OnChannelData(const std::uint8_t* bytes, std::size_t count);
  void OnChannelEnd(const std::string& text);

  EventLoop& loop_;
  RecordDatabase* database_;
  DiagLog& log_;
  MessageBus bus_;
  TaggedAllocator allocator_;
  LinkCounters counters_;
  Channel* channel_ = nullptr;
  bool channelEnded_ = false;
  std::string endText_;  // the driver's text, kept while the module may hold it
  bool lineReleased_ = false;
  CommDataCallback commData_ = nullptr;
  InputFilter inputFilter_;
  FatalErrorCallback fatalError_ = nullptr;
  std::map<std::uint32_t, HostTimer> timers_;
  std::uint32_t nextTimer_ = 1;
  std::vector<std::pair<std::uint64_t, AlertListener>> alertListeners_;
  std::uint64_t nextListener_ = 1;
  HostWord hostRecord_[HOST_RECORD_WORDS] = {0, HOST_CONTEXT_VALUE};
  bool loaded_ = false;
};

}  // namespace t7::runtime
