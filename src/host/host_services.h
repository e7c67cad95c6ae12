// host_services.h: every service that the module takes from its host.
//
// The engine reaches the world only through HostServices; the world reaches the engine only through
// the entry points (module/tool_entry.h) and the plain function callbacks below. The numbers of
// the host interface (ids, classes, messages, records, timer periods) are here too, so that a
// host takes them from the same table as the module. On 32-bit Windows every
// value here is 32 bits; on a 64-bit host a value that carries an address is pointer-sized, and
// those are exactly the values typed HostWord or a pointer:
//   - message arguments (data addresses, callbacks, texts) and the words of the atom record;
//   - the host record given to ToolInit and the timer context value.
// Comm handles, timer ids, classes, ids and message numbers are 32-bit integers everywhere.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define T7_CALL __cdecl
#else
#define T7_CALL
#endif

namespace t7 {

// HostWord: a 32-bit value on the module's own platform that may carry an address.
using HostWord = std::uintptr_t;

// Callbacks that the module hands to the host, or takes from it. All are plain functions.
using HostCallback = std::int32_t(T7_CALL*)();  // onSent, onAcked: no arguments, result ignored
using CommDataCallback = std::int32_t(T7_CALL*)(const std::uint8_t* bytes, std::uint32_t count);
using FatalErrorCallback = std::int32_t(T7_CALL*)(HostWord value, const char* text);
// A timer callback gets two values from the host; what they hold is the host's own (the module
// relies on neither).
using TimerCallback = void(T7_CALL*)(HostWord a, HostWord b);
// A handler: number (low 16 bits count), result cell, a value not used, and the atom record,
// the message argument array, or nothing (notifications).
using ToolHandler = std::int32_t(T7_CALL*)(std::uint32_t number, std::int32_t* cell,
                                           HostWord unused, const HostWord* data);

// Host ids and dispatch classes.
inline constexpr std::uint32_t ID_ALERT = 13;     // shows a text to the user (message 1)
inline constexpr std::uint32_t ID_COMM = 34;      // the comm manager
inline constexpr std::uint32_t ID_SELF = 35;      // this tool
inline constexpr std::uint32_t ID_ACTIVITY = 40;  // takes the activity notice (message 10)
inline constexpr std::uint32_t ID_BROADCAST = 0xFF01;
inline constexpr std::uint32_t CLASS_MESSAGE = 1;
inline constexpr std::uint32_t CLASS_ATOM = 2;
inline constexpr std::uint32_t CLASS_TOKEN = 4;

// Messages the module sends or takes.
inline constexpr std::uint32_t MSG_ALERT = 1;             // to ID_ALERT: text, flag
inline constexpr std::uint32_t MSG_LIMITS = 2;            // to ID_BROADCAST: 119, 119
inline constexpr std::uint32_t MSG_RESUME_QUERY = 7;      // to ID_COMM: -1 refuses a return
inline constexpr std::uint32_t MSG_ACTIVITY = 10;         // to ID_ACTIVITY
inline constexpr std::uint32_t MSG_RUN_CALLBACK = 13;     // to ID_SELF: run args 0
inline constexpr std::uint32_t MSG_LINE_RELEASED = 14;    // to ID_COMM
inline constexpr std::uint32_t MSG_COMM_HANDLE = 15;      // to ID_COMM: the channel handle
inline constexpr std::uint32_t MSG_CONNECTION_KIND = 16;  // to ID_COMM
inline constexpr std::uint32_t MSG_LINE_SPEED = 17;       // to ID_COMM
inline constexpr std::uint32_t MSG_LINK_UP = 18;          // announcements on ID_BROADCAST
inline constexpr std::uint32_t MSG_LINK_STOPPED = 19;
inline constexpr std::uint32_t MSG_LINE_RELEASE = 33;
inline constexpr std::uint32_t MSG_LINK_RESTORED = 34;
inline constexpr std::int32_t RESUME_REFUSED = -1;  // ID_COMM's answer to message 7

// Connection kinds that ID_COMM reports (message 16).
inline constexpr std::int32_t CONNECTION_SERIAL = 10;
inline constexpr std::int32_t CONNECTION_NETWORK = 20;

// The host database record that holds the INIT payload.
inline constexpr std::uint32_t INIT_RECORD_ID = 0x14000006;

// Periods of the module's two timers.
inline constexpr std::uint16_t TICK_PERIOD_MS = 3000;     // the supervision tick
inline constexpr std::uint32_t FRAME_TIMEOUT_MS = 40000;  // time for one frame to arrive

// Words of the atom record that the atom handler reads, and the word of the host record given
// to ToolInit that is DiagFormat's context.
inline constexpr int ATOM_DATA_WORD = 1;
inline constexpr int ATOM_LENGTH_WORD = 2;
inline constexpr int ATOM_RESULT_WORD = 5;
inline constexpr int HOST_CONTEXT_WORD = 1;

// Diagnostic classes (DiagString) and event codes (DiagEvent, DiagDetail).
inline constexpr std::uint32_t DIAG_NOTE = 1;
inline constexpr std::uint32_t DIAG_DRIVER_ERROR = 18;
inline constexpr std::uint32_t DIAG_TERMINATION = 23;
inline constexpr std::uint32_t DIAG_TRACE = 24;
inline constexpr std::uint32_t DIAG_REFLECTION = 26;
inline constexpr std::uint32_t DIAG_BAD_CRC = 27;
inline constexpr std::uint32_t DIAG_FRAME_RECEIVED = 2050;
inline constexpr std::uint32_t DIAG_FRAME_SENT = 2051;
inline constexpr std::uint32_t DIAG_MODEM_TEXT = 2053;

// The host support library as the module uses it. Each operation keeps the host's name; the
// comment says what the module passes and what it relies on in the answer.
class HostServices {
 public:
  virtual ~HostServices() = default;

  // (class, tool id, handler, 0, 0): non-zero means registered.
  virtual std::int32_t RegisterHandler(std::uint32_t cls, std::uint32_t toolId, ToolHandler handler,
                                       HostWord zero1, HostWord zero2) = 0;
  // (class, tool id, handler): result ignored.
  virtual std::int32_t UnregisterHandler(std::uint32_t cls, std::uint32_t toolId,
                                         ToolHandler handler) = 0;
  // Synchronous: the receiving handlers run before it returns. (class, destination, message,
  // the module's result cell, argument count, the arguments.) The result is read only from ID_COMM.
  virtual std::int32_t SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                       std::int32_t* cell, std::uint32_t argc,
                                       const HostWord* args) = 0;
  // Queued: (CLASS_MESSAGE, ID_SELF, 13, 1, callback) later reaches ToolMsgHandler as message 13.
  virtual std::int32_t PostToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                                       std::uint32_t argc, const HostWord* args) = 0;
  // Each received chunk is passed as (bytes, count); null stops the calls.
  virtual void SetCommDataCallback(CommDataCallback callback) = 0;
  // A driver failure is passed as (ignored value, text); null stops the calls.
  virtual void SetFatalErrorCallback(FatalErrorCallback callback) = 0;
  // Low 16 bits of the result non-zero: the bytes were taken (the host copies them).
  virtual std::uint32_t Write_Comm(std::uint32_t handle, const std::uint8_t* bytes,
                                   std::uint32_t count) = 0;
  // (handle, 0): buffered input is dropped.
  virtual void Flush_Comm(std::uint32_t handle, std::uint32_t zero) = 0;
  // (1, period in ms, context value, callback): a non-zero id; the callback runs every period.
  virtual std::uint32_t CreateTimerEvent(std::uint32_t one, std::uint32_t periodMs,
                                         HostWord context, TimerCallback callback) = 0;
  // No further calls of that timer's callback.
  virtual void DeleteTimerEvent(std::uint32_t timerId) = 0;
  // (1, record id, buffer, length cell holding the buffer's capacity, 0): non-null means the
  // record is in the buffer (at most the capacity) and its full length in the cell.
  virtual void* IDB_Get(std::uint32_t one, std::uint32_t recordId, void* buffer,
                        std::uint32_t* lengthCell, std::uint32_t zero) = 0;
  // (tag, size in bytes, 0): a block, or null.
  virtual void* TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t zero) = 0;
  // (tag, block): the block is released.
  virtual std::int32_t TaggedFree(const char* tag, void* block) = 0;
  virtual void DiagString(std::uint32_t cls, const char* text) = 0;
  virtual void DiagEvent(std::uint32_t code, const void* block, std::uint32_t length) = 0;
  virtual void DiagDetail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                          const void* detail, std::uint32_t detailLength) = 0;
  // (2, the host context value, format, arguments): printf-style, formatted and logged.
  virtual void DiagFormat(std::uint32_t two, std::uint32_t context, const char* format,
                          std::uint32_t argc, const HostWord* args) = 0;
  // Milliseconds, wrapping at 2^32 (an operating-system service on Windows).
  virtual std::uint32_t GetTickCount() = 0;
};

}  // namespace t7
