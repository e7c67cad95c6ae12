// host_adapter.h: the host of one embedded link. It implements the host services for one engine
// in terms of the C API's callbacks: the channel is the write callback, timers are deadlines that
// Tick fires, the comm manager answers from what Open was given, and the engine's deliveries,
// announcements and log entries become the callbacks with the caller's user pointer. The
// caller's blocks wait in the adapter's queue and go to the engine by the pacing rule, so that
// each DATA frame is built when it can be written, with a fresh acknowledge byte. No state is
// shared between adapters, so any number live in one process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/block_queue.h"
#include "api/held_output.h"
#include "host/host_services.h"
#include "link/link.h"
#include "t7/t7.h"

namespace t7::api {

class HostAdapter : public HostServices {
 public:
  HostAdapter(const t7_callbacks& callbacks, void* user);
  ~HostAdapter() override;
  HostAdapter(const HostAdapter&) = delete;
  HostAdapter& operator=(const HostAdapter&) = delete;

  // The calls of the C API, with its results.
  int Open(const std::uint8_t* record, std::size_t length, std::uint16_t flags, int connection,
           std::uint32_t speed);
  int Feed(const std::uint8_t* bytes, std::size_t length);
  int Send(std::uint16_t token, const std::uint8_t* data, std::size_t length);
  int Tick(std::uint64_t nowMs);
  std::uint64_t NextDeadline() const;
  int Stop();
  int Fail(const char* text);
  int Game();
  int Return();
  int Writable();
  int SetOption(int option, std::uint32_t value);
  int State() const;
  void Stats(t7_stats& stats) const;

  // Every call of the C API runs between Enter and Leave. Leave reports acknowledgements still
  // held back and is true when the link was freed meanwhile and must now be deleted.
  void Enter() { ++depth_; }
  bool Leave();
  // Free: the link goes quiet at once (no callback runs any more); it is deleted now, or by the
  // outermost call when one is under way. True when the caller must delete it now.
  bool Free();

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
  // Every tagged block carries this in front: the links of the adapter's list of live blocks
  // and, for the copy of a caller's block, its token.
  struct alignas(std::max_align_t) BlockHeader {
    BlockHeader* prev;
    BlockHeader* next;
    std::uint16_t token;
    bool callerBlock;
  };
  struct Timer {
    std::uint32_t id;
    std::uint32_t periodMs;
    std::uint64_t due;
    TimerCallback callback;
  };

  std::int32_t CommManager(std::uint32_t msg) const;
  // Pump: hands queued blocks to the engine while the pacing rule allows and no output waits;
  // the result of the first block it tried (T7_OK when it tried none).
  int Pump();
  int HandFront();
  void ClearQueue();
  // Offer: bytes to the write callback; how many it took, or -1 when it refused them.
  long Offer(const std::uint8_t* bytes, std::size_t count);
  // Settle: the acknowledgement of every block delivered goes on the wire before a game.
  int Settle();
  void Announce(std::uint32_t msg);
  void Deliver(std::uint32_t token, std::uint32_t argc, const HostWord* args);
  // ReportAcks: the acknowledgements noted since the last report, oldest first.
  void ReportAcks();
  void NoteAck(std::uint16_t token);
  void Log(std::uint32_t logClass, const char* text);
  bool Quiet() const { return freed_; }

  t7_callbacks callbacks_;
  void* user_;
  Engine engine_;
  std::uint8_t record_[T7_MAX_INIT_RECORD] = {};
  std::size_t recordLength_ = 0;
  int connection_ = T7_CONNECTION_OTHER;
  std::uint32_t speed_ = 0;
  bool reading_ = false;            // the engine has installed its receiver
  bool failing_ = false;            // the engine takes driver failures
  const char* stopText_ = nullptr;  // the termination text until the stop is announced
  // Send marks the allocation of the copy of the caller's block with its token.
  bool marking_ = false;
  std::uint16_t markToken_ = 0;
  BlockHeader* blocks_ = nullptr;
  std::uint32_t liveBlocks_ = 0;
  // The engine keeps the tick and one frame timer; a timer beyond the room is not made.
  static constexpr std::size_t TIMERS_MAX = 4;
  Timer timers_[TIMERS_MAX] = {};
  std::size_t timerCount_ = 0;
  std::uint32_t nextTimer_ = 1;
  std::uint64_t now_ = 0;
  bool clockSet_ = false;
  // Noted inside the engine, reported outside it: at most the window's worth between reports
  // while the service acknowledges only what it has received, with room to spare.
  static constexpr std::size_t ACKS_MAX = 2 * WINDOW_SIZE;
  std::uint16_t acks_[ACKS_MAX] = {};
  std::size_t ackCount_ = 0;
  std::size_t acksReported_ = 0;
  // The engine's count of acknowledged DATA frames when the last acknowledgement was noted.
  std::uint64_t acksNoted_ = 0;
  unsigned depth_ = 0;
  bool freed_ = false;
  t7_stats stats_ = {};
  BlockQueue queue_;
  HeldOutput held_;
  bool pumping_ = false;
  bool flushing_ = false;
  bool roomWanted_ = false;                // a send was refused as FULL: SEND_ROOM is due
  bool writeCounts_ = false;               // T7_OPT_WRITE_COUNTS
  bool gameUnsettled_ = false;             // T7_OPT_GAME_UNSETTLED
  bool lineReleased_ = false;              // the service released the line and no return has begun
  std::uint8_t ackWritten_ = SEQ_INITIAL;  // the acknowledge byte of the last frame written
};

}  // namespace t7::api
