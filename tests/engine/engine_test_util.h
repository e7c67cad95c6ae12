// engine_test_util.h: frames, expected trace lines and fixtures for the engine's unit tests.
//
// Expected lines are written here from what each host call is, independently of the engine; the
// frames come from the tests' frame kit, whose CRC is a bitwise CRC-16/ARC, not the engine's table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "frame_kit.h"
#include "link/constants.h"
#include "link/link.h"
#include "module/tool_entry.h"
#include "testhost/engine_harness.h"
#include "testhost/link_invariants.h"

namespace t7test {

using Bytes = t7::kit::Bytes;
using Lines = std::vector<std::string>;

inline constexpr std::uint32_t HANDLE = 1;      // the double's default comm handle
inline constexpr std::uint32_t TICK_TIMER = 1;  // the first timer created: StartLink's tick
inline constexpr std::uint8_t SEQ0 = 127;       // txSeq, rxSeq and lastAck after ResetLink
inline constexpr std::size_t INIT_RECORD_SIZE = 50;

using t7::kit::Crc16Arc;

// Svc, Mod, Cat: the kit's ServiceFrame, ModuleFrame and Concat under the short names that keep
// the expected traces' tables readable.
inline Bytes Svc(std::uint8_t type, std::uint8_t seq, std::uint8_t ack, const Bytes& p = {}) {
  return t7::kit::ServiceFrame(type, seq, ack, p);
}
inline Bytes Mod(std::uint8_t type, std::uint8_t seq, std::uint8_t ack, const Bytes& p = {}) {
  return t7::kit::ModuleFrame(type, seq, ack, p);
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  return t7::kit::Concat(parts);
}
inline Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The INIT record the fixtures keep in the database, and the payload SendInit makes of it.
inline Bytes InitRecord(std::size_t size = INIT_RECORD_SIZE) {
  Bytes r(size);
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<std::uint8_t>(0x40 + i);
  return r;
}
inline Bytes InitPayload(std::uint16_t flags, std::uint8_t speedCode,
                         std::size_t size = INIT_RECORD_SIZE) {
  Bytes r = InitRecord(size);
  r[18] = static_cast<std::uint8_t>(flags & 0xFF);
  r[19] = static_cast<std::uint8_t>(flags >> 8);
  if (size > 48) r[48] = speedCode;
  return r;
}
inline Bytes InitFrame(std::uint16_t flags = 0, std::uint8_t speedCode = 1, std::uint8_t seq = SEQ0,
                       std::uint8_t ack = SEQ0) {
  return Mod(0x23, seq, ack, InitPayload(flags, speedCode));
}

// ---- trace lines, as the recording double writes them ----

inline std::string Hex(const std::uint8_t* b, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s = "hex:";
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0xF];
  }
  return s;
}
inline std::string Hex(const Bytes& b) {
  return Hex(b.data(), b.size());
}
inline std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

inline void Append(Lines& out, const std::string& line) {
  out.push_back(line);
}
inline void Append(Lines& out, const char* line) {
  out.emplace_back(line);
}
inline void Append(Lines& out, const Lines& lines) {
  out.insert(out.end(), lines.begin(), lines.end());
}
template <class... T>
Lines Seq(const T&... parts) {
  Lines out;
  (Append(out, parts), ...);
  return out;
}

// A frame as logged: all but its final byte; above 11 bytes as a 10-byte head and the rest.
inline std::string FrameLog(std::uint32_t code, const Bytes& frame) {
  const std::size_t n = frame.size();
  if (n > 11) {
    return "DiagDetail " + std::to_string(code) + " " + Hex(frame.data(), 10) + " " +
           Hex(frame.data() + 10, n - 11);
  }
  return "DiagEvent " + std::to_string(code) + " " + Hex(frame.data(), n - 1);
}
inline std::string SentLog(const Bytes& frame) {
  return FrameLog(2051, frame);
}
inline std::string RecvLog(const Bytes& frame) {
  return FrameLog(2050, frame);
}

inline std::string Msg(std::uint32_t dest, std::uint32_t msg) {
  return "SendToolMessage 1 " + std::to_string(dest) + " " + std::to_string(msg);
}
inline const std::string ACTIVITY = Msg(40, 10);
inline const std::string LINK_UP_MSG = Msg(65281, 18);
inline const std::string STOPPED_MSG = Msg(65281, 19);
inline const std::string ALLOC = "TaggedAlloc \"t7n001\"";
inline const std::string FREE = "TaggedFree \"RemoveFromQueue\"";
inline const std::string TICK = "GetTickCount";

inline std::string WriteComm(const Bytes& frame, std::uint32_t handle = HANDLE) {
  return "Write_Comm " + std::to_string(handle) + " " + Hex(frame);
}
// WriteFrame: log, activity (the notice when due), the write.
inline Lines Written(const Bytes& frame, bool notice = false, std::uint32_t handle = HANDLE) {
  Lines l = {SentLog(frame), TICK};
  if (notice) l.push_back(ACTIVITY);
  l.push_back(WriteComm(frame, handle));
  return l;
}
inline Lines Frees(std::size_t n) {
  return Lines(n, FREE);
}
inline std::string Delivery(std::uint16_t token, const Bytes& data) {
  Bytes block = data;
  block.push_back(0);
  return "SendToolMessage 4 65281 " + std::to_string(token) + " " + Hex(block) + " " +
         std::to_string(block.size());
}
inline std::string Posted(const std::string& callback) {
  return "PostToolMessage 1 35 13 cb:" + callback;
}
inline std::string FrameTimerCreated() {
  return "CreateTimerEvent 1 40000 0 OnFrameTimer";
}
inline std::string TimerDeleted(std::uint32_t id) {
  return "DeleteTimerEvent " + std::to_string(id);
}

// TerminateLink: text logged, StopLink (frame timer, tick timer and message 19 when held, the
// send queues' elements), then the alert.
inline Lines Terminated(const std::string& text, std::uint32_t tickTimer, std::size_t frees,
                        std::uint32_t frameTimer = 0) {
  Lines l = {"DiagString 23 " + Quoted(text), "SetCommDataCallback none",
             "SetFatalErrorCallback none"};
  if (frameTimer != 0) l.push_back(TimerDeleted(frameTimer));
  if (tickTimer != 0) {
    l.push_back(TimerDeleted(tickTimer));
    l.push_back(STOPPED_MSG);
  }
  Append(l, Frees(frees));
  l.push_back("SendToolMessage 1 13 1 " + Quoted(text) + " 1");
  return l;
}

// ---- fixture ----

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { h.config().db = InitRecord(); }
  void TearDown() override {
    EXPECT_EQ(t7::testhost::QueueFault(link()), "");
    // Whatever a test left open is torn down as ToolEnd would; then nothing may be left.
    engine().StopLink(true);
    engine().ReleaseReceived();
    EXPECT_EQ(h.LeakReport(), "");
  }

  t7::Engine& engine() { return h.engine(); }
  t7::Link& link() { return h.engine().link(); }
  Lines Take() { return h.TakeTrace(); }
  std::optional<std::int32_t> Feed(const Bytes& bytes) { return h.Comm(bytes); }
  t7::HostCallback Cb(const std::string& name) { return h.host().NamedCallback(name); }

  // Open: StartLink as the service sees it: INIT in flight, countdown 40, trace taken.
  void Open() {
    ASSERT_EQ(engine().StartLink(), 1);
    Take();
  }
  // Up: Open, then the service's first ACK (frame timer 2): LINK_UP, the INIT frame released.
  void Up() {
    Open();
    ASSERT_EQ(Feed(Svc(0x24, SEQ0, SEQ0)), 1);
    ASSERT_EQ(link().linkState, t7::LINK_UP);
    Take();
  }
  // Ready: a held channel and tick timer, LINK_UP, every queue empty, counters as after a reset
  // (so the next write gives an activity notice).
  void Ready() {
    Open();
    engine().ResetLink();
    link().linkState = t7::LINK_UP;
    Take();
  }
  // SendN: n DATA frames of one byte each (0x61 + i); returns the frames as built.
  std::vector<Bytes> SendN(int n, std::uint8_t firstSeq = 16) {
    std::vector<Bytes> frames;
    for (int i = 0; i < n; ++i) {
      const Bytes data = {static_cast<std::uint8_t>(0x61 + i)};
      EXPECT_EQ(engine().SendData(data.data(), 1, nullptr, nullptr), 1);
      frames.push_back(Mod(0x20, static_cast<std::uint8_t>(firstSeq + i),
                           static_cast<std::uint8_t>(link().rxSeq), data));
    }
    return frames;
  }

  t7::testhost::EngineHarness h;
};

// NameHandlers: the trace names of the module's three handlers, for a double that hosts the
// module through its entry points.
inline void NameHandlers(t7::testhost::HostDouble& host) {
  host.names().Add(&ToolAtomHandler, "ToolAtomHandler");
  host.names().Add(&ToolMsgHandler, "ToolMsgHandler");
  host.names().Add(&ToolNotifyHandler, "ToolNotifyHandler");
}

}  // namespace t7test
