// api_fixture.h: links of the C API with what they report, paired with the project's far end:
// in memory on a virtual clock (MemoryPair) or on a channel of an event loop (LinkOnChannel),
// such as one end of the simulated line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "runtime/event_loop.h"
#include "service/service_engine.h"
#include "t7/t7.h"

namespace t7::api::testing {

using Bytes = std::vector<std::uint8_t>;

// InitRecord: an INIT record of 64 bytes, as a client would keep it.
Bytes InitRecord();

// Recorder: what one link's callbacks report, and hooks that run inside them (re-entry).
struct Recorder {
  struct Event {
    int event;
    std::string text;  // "" when the callback had none
    bool hasText;      // the callback had a text (not NULL)
  };
  struct Block {
    std::uint16_t token;
    std::string data;
  };
  std::vector<Event> events;
  std::uint32_t seen = 0;  // bit e: event e came (Saw, at once however many events came)
  std::vector<Block> blocks;
  std::vector<std::uint16_t> acks;
  std::vector<std::pair<std::uint32_t, std::string>> logs;
  bool refuseWrites = false;
  // take: when set, how many of length bytes the channel takes (the link counts writes with
  // T7_OPT_WRITE_COUNTS); only those reach onWrite.
  std::function<int(std::size_t length)> take;
  std::function<void(const std::uint8_t*, std::size_t)> onWrite;  // where the bytes go
  std::function<void(const Block&)> afterBlock;
  std::function<void(int event)> afterEvent;
  std::function<void(std::uint16_t token)> afterAck;

  // Callbacks: the C callbacks that fill this recorder (the log one only when asked for).
  static t7_callbacks Callbacks(bool log = false);
  bool Saw(int event) const;
};

// MemoryPair: a link and the service's engine joined in memory. Written bytes wait until Pump
// hands them over, so nothing is fed from inside a write; time moves only in Advance. The
// callbacks' size may be that of a program built with fewer of them.
class MemoryPair {
 public:
  explicit MemoryPair(std::unique_ptr<service::ServiceApp> app = nullptr, bool log = false,
                      std::size_t callbacksSize = sizeof(t7_callbacks));
  ~MemoryPair();
  MemoryPair(const MemoryPair&) = delete;
  MemoryPair& operator=(const MemoryPair&) = delete;

  t7_link* link() { return link_; }
  // Open: t7_link_open with InitRecord(), as a network connection.
  int Open();
  // OpenUp: Open and Pump; true when the link is up.
  bool OpenUp();
  // Pump: bytes go both ways until neither side has more.
  void Pump();
  // Step: at most piece bytes each way; false when nothing moved.
  bool Step(std::size_t piece);
  // Advance: ms pass in steps, each tick followed by a Pump.
  void Advance(std::uint64_t ms, std::uint64_t stepMs = 10);
  // Disown: the link was freed elsewhere (from inside a callback, say).
  void Disown() { link_ = nullptr; }

  Recorder rec;
  service::ServiceEngine service;
  std::uint64_t now = 0;
  bool connected = true;  // false: written bytes are lost (a service that hears nothing)
  Bytes written;          // everything the link wrote

 private:
  std::unique_ptr<service::ServiceApp> app_;
  t7_link* link_;
  Bytes toService_;
  Bytes toLink_;
};

// LinkOnChannel: a link on a channel of an event loop: the channel's bytes are fed, the link's
// writes go to the channel, and a timer of the loop gives the link the loop's time.
class LinkOnChannel {
 public:
  LinkOnChannel(runtime::EventLoop& loop, runtime::Channel& channel);
  ~LinkOnChannel();
  LinkOnChannel(const LinkOnChannel&) = delete;
  LinkOnChannel& operator=(const LinkOnChannel&) = delete;

  t7_link* link() { return link_; }
  // Open: as a serial line of the channel's speed, or a network connection.
  int Open();

  Recorder rec;

 private:
  runtime::EventLoop& loop_;
  runtime::Channel& channel_;
  t7_link* link_;
  runtime::TimerId ticker_ = runtime::NO_TIMER;
};

}  // namespace t7::api::testing
