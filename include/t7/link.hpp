// link.hpp: the C API as a C++ class. t7::Link owns one t7_link; the handlers are std::function
// members called with the link's events, so a lambda may capture whatever it needs. They must not
// throw: they run inside the link's own work. Header only: it adds nothing to the library's
// symbols.
#ifndef T7_LINK_HPP
#define T7_LINK_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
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
  explicit Link(Write write, Log log = {}) : write_(std::move(write)), log_(std::move(log)) {
    const t7_callbacks callbacks = {&Link::OnWrite, &Link::OnBlock, &Link::OnEvent, &Link::OnAcked,
                                    log_ ? &Link::OnLog : nullptr};
    link_ = t7_link_new(&callbacks, this);
    if (link_ == nullptr) throw std::bad_alloc();
  }
  ~Link() { t7_link_free(link_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Handlers; an empty one is not called.
  void OnBlock(Block handler) { block_ = std::move(handler); }
  void OnEvent(Event handler) { event_ = std::move(handler); }
  void OnAcked(Acked handler) { acked_ = std::move(handler); }

  // The calls, with the C API's results (T7_OK or T7_ERR_...).
  int Open(const std::uint8_t* record, std::size_t length, std::uint16_t flags = 0,
           int connection = T7_CONNECTION_NETWORK, std::uint32_t lineSpeed = 0) {
    return t7_link_open(link_, record, length, flags, connection, lineSpeed);
  }
  int Feed(const std::uint8_t* bytes, std::size_t length) {
    return t7_link_feed(link_, bytes, length);
  }
  int Send(std::uint16_t token, const std::uint8_t* data, std::size_t length) {
    return t7_link_send(link_, token, data, length);
  }
  int Tick(std::uint64_t nowMs) { return t7_link_tick(link_, nowMs); }
  std::uint64_t NextDeadline() const { return t7_link_next_deadline(link_); }
  int Stop() { return t7_link_stop(link_); }
  int Fail(const char* text) { return t7_link_fail(link_, text); }
  int Game() { return t7_link_game(link_); }
  int Return() { return t7_link_return(link_); }
  int State() const { return t7_link_state(link_); }
  t7_stats Stats() const {
    t7_stats stats{};
    t7_link_stats(link_, &stats);
    return stats;
  }
  t7_link* get() { return link_; }

 private:
  static int OnWrite(void* user, const std::uint8_t* bytes, std::size_t length) {
    return static_cast<Link*>(user)->write_(bytes, length);
  }
  static void OnBlock(void* user, std::uint16_t token, const std::uint8_t* data,
                      std::size_t length) {
    auto& self = *static_cast<Link*>(user);
    if (self.block_) self.block_(token, data, length);
  }
  static void OnEvent(void* user, int event, const char* text) {
    auto& self = *static_cast<Link*>(user);
    if (self.event_) self.event_(event, text);
  }
  static void OnAcked(void* user, std::uint16_t token) {
    auto& self = *static_cast<Link*>(user);
    if (self.acked_) self.acked_(token);
  }
  static void OnLog(void* user, std::uint32_t logClass, const char* text) {
    static_cast<Link*>(user)->log_(logClass, text);
  }

  Write write_;
  Log log_;
  Block block_;
  Event event_;
  Acked acked_;
  t7_link* link_ = nullptr;
};

}  // namespace t7

#endif  // T7_LINK_HPP
