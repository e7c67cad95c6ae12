// link.hpp: the C API as a C++ class. t7::Link owns one t7_link; the handlers are std::function
// members called with the link's events, so a lambda may capture whatever it needs. An exception
// that leaves a handler is caught at the link's edge and fails the link (T7_EVENT_STOPPED with
// its text); it never unwinds through the library. A Link may be moved: the handlers live in a
// state of their own that the library's callbacks point at, and that moves with the object.
// Header only: it adds nothing to the library's symbols.
#ifndef T7_LINK_HPP
#define T7_LINK_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "t7/t7.h"

namespace t7 {

class Link {
 public:
  using Write = std::function<int(const std::uint8_t* bytes, std::size_t length)>;
  using Block = std::function<void(std::uint16_t token, const std::uint8_t* data, std::size_t)>;
  using Event = std::function<void(int event, const char* text)>;
  using Acked = std::function<void(std::uint16_t token)>;
  using Log = std::function<void(std::uint32_t logClass, const char* text)>;

  // Link: a link that writes to the channel with write and, when log is given, logs to it (log
  // entries are made only then). Throws std::bad_alloc when the library cannot make one.
  explicit Link(Write write, Log log = Log())
      : state_(new Handlers(std::move(write), std::move(log))) {
    t7_callbacks callbacks = T7_CALLBACKS_INIT;
    callbacks.write = &Handlers::OnWrite;
    callbacks.block = &Handlers::OnBlock;
    callbacks.event = &Handlers::OnEvent;
    callbacks.acked = &Handlers::OnAcked;
    callbacks.log = state_->log ? &Handlers::OnLog : nullptr;
    state_->link = t7_link_new(&callbacks, state_.get());
    if (state_->link == nullptr) throw std::bad_alloc();
  }
  ~Link() { Release(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // A moved-from Link holds no link: its calls return T7_ERR_INVALID, its handlers are not kept.
  Link(Link&& other) noexcept : state_(std::move(other.state_)) {}
  Link& operator=(Link&& other) noexcept {
    if (this != &other) {
      Release();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // Handlers; an empty one is not called.
  void OnBlock(Block handler) {
    if (state_) state_->block = std::move(handler);
  }
  void OnEvent(Event handler) {
    if (state_) state_->event = std::move(handler);
  }
  void OnAcked(Acked handler) {
    if (state_) state_->acked = std::move(handler);
  }

  // The calls, with the C API's results (T7_OK or T7_ERR_...).
  int Open(const std::uint8_t* record, std::size_t length, std::uint16_t flags = 0,
           int connection = T7_CONNECTION_NETWORK, std::uint32_t lineSpeed = 0) {
    return t7_link_open(get(), record, length, flags, connection, lineSpeed);
  }
  int Feed(const std::uint8_t* bytes, std::size_t length) {
    return t7_link_feed(get(), bytes, length);
  }
  int Send(std::uint16_t token, const std::uint8_t* data, std::size_t length) {
    return t7_link_send(get(), token, data, length);
  }
  int Tick(std::uint64_t nowMs) { return t7_link_tick(get(), nowMs); }
  std::uint64_t NextDeadline() const { return t7_link_next_deadline(get()); }
  int Stop() { return t7_link_stop(get()); }
  int Fail(const char* text) { return t7_link_fail(get(), text); }
  int Game() { return t7_link_game(get()); }
  int Return() { return t7_link_return(get()); }
  int State() const { return t7_link_state(get()); }
  t7_stats Stats() const {
    t7_stats stats = T7_STATS_INIT;
    t7_link_stats(get(), &stats);
    return stats;
  }
  t7_link* get() const { return state_ ? state_->link : nullptr; }

 private:
  // Handlers: what the library's callbacks reach through their user pointer.
  struct Handlers {
    Handlers(Write w, Log l) : write(std::move(w)), log(std::move(l)) {}

    // Run: a handler, with whatever it throws turned into the link's failure.
    template <typename Handler>
    static void Run(void* user, Handler handler) noexcept {
      Handlers& self = *static_cast<Handlers*>(user);
      try {
        handler(self);
      } catch (const std::exception& e) {
        self.Threw(e.what());
      } catch (...) {
        self.Threw("an exception");
      }
    }
    void Threw(const char* what) noexcept {
      // A handler that throws again while the link fails (its log, say) adds nothing.
      if (failing) return;
      failing = true;
      try {
        failure = std::string("a t7::Link handler threw: ") + what;
      } catch (...) {
        failure.clear();
      }
      t7_link_fail(link, failure.empty() ? "a t7::Link handler threw" : failure.c_str());
      failing = false;
    }

    static int OnWrite(void* user, const std::uint8_t* bytes, std::size_t length) {
      int result = -1;  // refused, should the handler throw: the link ends
      Run(user, [&](Handlers& self) { result = self.write(bytes, length); });
      return result;
    }
    static void OnBlock(void* user, std::uint16_t token, const std::uint8_t* data,
                        std::size_t length) {
      Run(user, [&](Handlers& self) {
        if (self.block) self.block(token, data, length);
      });
    }
    static void OnEvent(void* user, int event, const char* text) {
      Run(user, [&](Handlers& self) {
        if (self.event) self.event(event, text);
      });
    }
    static void OnAcked(void* user, std::uint16_t token) {
      Run(user, [&](Handlers& self) {
        if (self.acked) self.acked(token);
      });
    }
    static void OnLog(void* user, std::uint32_t logClass, const char* text) {
      Run(user, [&](Handlers& self) { self.log(logClass, text); });
    }

    Write write;
    Log log;
    Block block;
    Event event;
    Acked acked;
    t7_link* link = nullptr;
    std::string failure;  // the text of a handler's exception, for the stop that follows
    bool failing = false;
  };

  void Release() noexcept {
    if (state_) t7_link_free(state_->link);
    state_.reset();
  }

  std::unique_ptr<Handlers> state_;
};

}  // namespace t7

#endif  // T7_LINK_HPP
