/*
 * Drives a share of the load links from one epoll loop: connects them, opens the protocol on each,
 * sends blocks at a fixed rate and checks the echoes. Run follows the phase in the shared run_ and
 * reports the end of setup and of the drain there. Socket input goes into the library, which
 * answers through OnWrite, OnBlock and OnEvent; what OnWrite queues leaves with the next Flush.
 * Timed work waits in due_. A link that stops is only marked by Ended, and Reap frees it later,
 * outside the library's callbacks.
 */
#include "load/link_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace t7::load {
namespace {

// Edge-triggered: readiness is reported only when it changes, so ReadAll and Flush must go on
// until the socket would block, or the link could stall.
constexpr std::uint32_t EPOLL_WATCH = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t EPOLL_INPUT = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr char CLOSED_BY_PEER[] = "Connection closed by the remote side";
constexpr char WRITE_BACKLOG_FULL[] = "the socket took no bytes while 1 MB waited";
// The golden ratio spreads the links' first blocks evenly over one interval.
constexpr double SPREAD = 0.6180339887498949;

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string ConnectFailure(int error, std::uint32_t source, const Target& target) {
  if (error == EADDRNOTAVAIL || error == EADDRINUSE) {
    return "no local port left on " + AddressText(source) +
           " (its ephemeral ports are used up): give more source addresses with --sources";
  }
  if (error == EMFILE || error == ENFILE) {
    return "out of file descriptors (ulimit -n): raise the limit or give fewer links";
  }
  return ErrnoText("connect to " + AddressText(target.address) + ":" + std::to_string(target.port),
                   error);
}

}  // namespace

// Times are counted from the run's epoch on the monotonic clock, so they compare directly with the
// send and drain times in run_.
std::uint64_t NowNs(const RunPhase& run) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ns =
      static_cast<std::uint64_t>(now.tv_sec) * NS_PER_S + static_cast<std::uint64_t>(now.tv_nsec);
  return ns - run.epochNs;
}

std::uint64_t Nanos(double seconds) {
  return static_cast<std::uint64_t>(seconds * static_cast<double>(NS_PER_S));
}

double Seconds(std::uint64_t ns) {
  return static_cast<double>(ns) / static_cast<double>(NS_PER_S);
}

// Takes every stride-th link from first on: first 1 and stride 4 give links 1, 5, 9 and so on. The
// connect limit is divided by the stride but stays at least 1, or no link would ever start. Once
// Run begins, links_ must not grow or move, because the library holds pointers to its elements.
LinkDriver::LinkDriver(const LoadConfig& config, RunPhase& run, std::vector<std::uint32_t> sources,
                       std::size_t first, std::size_t stride)
    : config_(config),
      run_(run),
      sources_(std::move(sources)),
      connectsMax_(std::max<std::size_t>(1, config.connects / stride)),
      readBuffer_(new std::uint8_t[READ_CHUNK]) {
  for (std::size_t i = first; i < config.links; i += stride) {
    LoadLink l;
    l.driver = this;
    l.index = static_cast<std::uint32_t>(i);
    links_.push_back(std::move(l));
  }
  if (config.rate > 0) {
    intervalNs_ = Nanos(1.0 / config.rate);
  }
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  // Kept because later calls overwrite errno; StartConnects puts it in the reason for each link.
  if (epoll_ < 0) epollError_ = errno;
}

LinkDriver::~LinkDriver() {
  CloseAll();
  if (epoll_ >= 0) ::close(epoll_);
}

bool LinkDriver::InFlight(const LoadLink& l) const {
  return l.state == State::kConnecting || l.state == State::kOpening;
}

void LinkDriver::Run() {
  std::vector<epoll_event> events(EPOLL_EVENTS);
  for (;;) {
    nowNs_ = NowNs(run_);
    const Phase phase = run_.phase.load();
    if (phase == Phase::kClose) break;
    if (phase == Phase::kSetup) StartConnects();
    if (phase == Phase::kSetup || phase == Phase::kSending) CheckSetup();
    // Runs once, in the first round that finds the setup phase over.
    if (phase != Phase::kSetup && !sendingStarted_) StartSending();
    if (phase == Phase::kDrain) CheckDrain();
    RunDue();
    Reap();
    std::uint64_t waitNs = IDLE_WAIT_MS * NS_PER_MS;
    if (!due_.empty())
      waitNs = std::min(waitNs, due_.top().first > nowNs_ ? due_.top().first - nowNs_ : 0);
    // Rounded up to whole milliseconds: 1.2 ms waits 2. Rounding down would make the loop spin
    // with a timeout of 0 until the time came. Work that is already due gives 0.
    const int timeout = static_cast<int>((waitNs + NS_PER_MS - 1) / NS_PER_MS);
    const int count = ::epoll_wait(epoll_, events.data(), EPOLL_EVENTS, timeout);
    // Without an epoll set every link has failed; the loop only follows the phases.
    if (count < 0 && errno != EINTR)
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    // The wait may have taken long, and the handlers below take their time from nowNs_.
    nowNs_ = NowNs(run_);
    for (int i = 0; i < count; ++i) {
      // A link that ended earlier in this batch is still in place, since its socket is closed only
      // by the Reap after the loop; Handle ignores it by its state.
      LoadLink& l = links_[events[i].data.u32];
      if (l.state == State::kConnecting) {
        Connected(l, events[i].events);
      } else {
        Handle(l, events[i].events);
      }
    }
    Reap();
  }
  CloseAll();
}

void LinkDriver::StartConnects() {
  if (epoll_ < 0) {
    const std::string why = ErrnoText("epoll_create1", epollError_);
    while (nextConnect_ < links_.size()) Fail(links_[nextConnect_++], why);
  }
  // Links that come up or fail leave inFlight_, which makes room here for the next ones in the
  // following round.
  while (inFlight_ < connectsMax_ && nextConnect_ < links_.size()) {
    Connect(links_[nextConnect_++]);
  }
}

void LinkDriver::Connect(LoadLink& l) {
  l.startNs = nowNs_;
  // Links take the source addresses in turn: with 3 sources, link 5 uses the one at position 2.
  const std::uint32_t source = sources_[l.index % sources_.size()];
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(l, ConnectFailure(errno, source, config_.target));
    return;
  }
  l.fd = fd;
  const int on = 1;
  // The port is chosen at connect(), for the whole 4-tuple: so one source address serves as
  // many links as the ephemeral range holds, to each target.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(config_.target.address);
  to.sin_port = htons(config_.target.port);
  // EINPROGRESS is the normal answer of a non-blocking connect. The || stops at the first failure,
  // so errno still belongs to the call that failed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    Fail(l, ConnectFailure(errno, source, config_.target));
    return;
  }
  epoll_event watch{};
  watch.events = EPOLL_WATCH;
  // This is the position in links_, not l.index: with first 1 and stride 4, link 9 is at position
  // 2.
  watch.data.u32 = static_cast<std::uint32_t>(&l - links_.data());
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watch) != 0) {
    Fail(l, ErrnoText("epoll_ctl", errno));
    return;
  }
  // Set only after all steps succeeded. A failure above finds the link still idle, so Ended does
  // not take it off inFlight_, where it was never counted.
  l.state = State::kConnecting;
  ++inFlight_;
}

// Finishes a connect that epoll reported, then creates the protocol link and opens it.
void LinkDriver::Connected(LoadLink& l, std::uint32_t events) {
  int error = 0;
  socklen_t size = sizeof error;
  // SO_ERROR holds the result of the asynchronous connect; 0 means no error so far.
  if (::getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) {
    Fail(l, ConnectFailure(error, sources_[l.index % sources_.size()], config_.target));
    return;
  }
  if ((events & EPOLLOUT) == 0) return;  // not connected yet
  static const t7_callbacks callbacks = [] {
    t7_callbacks c = T7_CALLBACKS_INIT;
    c.write = &OnWrite;
    c.block = &OnBlock;
    c.event = &OnEvent;
    return c;
  }();
  l.link = t7_link_new(&callbacks, &l);
  if (l.link == nullptr) {
    Fail(l, "no memory for another link");
    return;
  }
  // Set before the open, because OnEvent accepts the up event only in this state. inFlight_ stays
  // as it is, since InFlight covers both connecting and opening.
  l.state = State::kOpening;
  t7_link_tick(l.link, nowNs_ / NS_PER_MS);
  const int result = t7_link_open(l.link, config_.initRecord.data(), config_.initRecord.size(), 0,
                                  T7_CONNECTION_NETWORK, 0);
  if (result != T7_OK) {
    Fail(l, std::string("t7_link_open: ") + t7_strerror(result));
    return;
  }
  Flush(l);
  Service(l);
}

// Input comes before output, so that answers the library writes while reading leave in the same
// round. Each step can end the link through a callback, hence the repeated checks of the state.
void LinkDriver::Handle(LoadLink& l, std::uint32_t events) {
  if (l.link == nullptr || l.state == State::kEnded || l.state == State::kClosed) return;
  if ((events & EPOLL_INPUT) != 0) ReadAll(l);
  if (l.state == State::kEnded) return;
  if ((events & EPOLLOUT) != 0) Flush(l);
  if (l.state == State::kEnded) return;
  Service(l);
}

// Reads until the socket would block. End of stream and read errors go to the library as a
// failure.
void LinkDriver::ReadAll(LoadLink& l) {
  for (;;) {
    const ssize_t got = ::recv(l.fd, readBuffer_.get(), READ_CHUNK, 0);
    if (got > 0) {
      t7_link_feed(l.link, readBuffer_.get(), static_cast<std::size_t>(got));
      // The feed can stop the link from within; reading on would hand bytes to an ended link.
      if (l.state == State::kEnded) return;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    t7_link_fail(l.link, got == 0 ? CLOSED_BY_PEER : std::strerror(errno));
    return;
  }
}

// Sends as much of l.out as the socket takes. The unsent rest stays at the front for the next
// call, so the byte order is kept.
void LinkDriver::Flush(LoadLink& l) {
  std::size_t done = 0;
  while (done < l.out.size()) {
    const ssize_t sent =
        ::send(l.fd, l.out.data() + done, l.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    l.out.clear();
    t7_link_fail(l.link, std::strerror(errno));
    return;
  }
  l.out.erase(l.out.begin(), l.out.begin() + static_cast<std::ptrdiff_t>(done));
}

// Lets the library act on its deadline, sends the blocks that are due, flushes, and only then
// works out when the link needs attention next.
void LinkDriver::Service(LoadLink& l) {
  if (l.link == nullptr || l.state == State::kEnded || l.state == State::kClosed) return;
  const std::uint64_t nowMs = nowNs_ / NS_PER_MS;
  if (nowMs >= t7_link_next_deadline(l.link)) t7_link_tick(l.link, nowMs);
  if (l.state == State::kUp) SendDue(l);
  Flush(l);
  if (l.state == State::kEnded) return;
  // Asked again because the tick and the sends above may have moved the deadline.
  const std::uint64_t deadline = t7_link_next_deadline(l.link);
  // The no-deadline value is mapped to NEVER first, so that it is not multiplied.
  std::uint64_t due = deadline == T7_NO_DEADLINE ? NEVER : deadline * NS_PER_MS;
  if (l.state == State::kUp && l.firstSlotNs != NEVER) {
    const std::uint64_t slot = l.firstSlotNs + l.sent * intervalNs_;
    // A link whose queue is full is looked at again when it tells of room.
    if (slot < run_.sendEndNs.load() && !l.full) due = std::min(due, slot);
  }
  Schedule(l, due);
}

// Sends a block for each slot that has passed, so a link that was served late catches up. Slots
// come from the count sent, not from the last send, so delays do not add up: first slot at 5 ms,
// interval 20 ms and 3 blocks sent put the next at 65 ms.
void LinkDriver::SendDue(LoadLink& l) {
  if (l.firstSlotNs == NEVER) return;
  const std::uint64_t end = run_.sendEndNs.load();
  std::uint8_t block[T7_MAX_BLOCK];
  for (;;) {
    const std::uint64_t slot = l.firstSlotNs + l.sent * intervalNs_;
    if (slot > nowNs_ || slot >= end || l.full) return;
    // The block carries the time of handing over, not its slot, so the round trip includes the
    // wait in the library's queue.
    FillBlock(l.sent, nowNs_, block, config_.bytes);
    // The library paces the link: a block waits in its queue until the window can write it.
    const int result = t7_link_send(l.link, BLOCK_TOKEN, block, config_.bytes);
    // l.sent stays unchanged, so the same sequence number is tried again once OnEvent has cleared
    // full.
    if (result == T7_ERR_FULL) {
      ++counters_.held;
      l.full = true;
      return;
    }
    if (result != T7_OK) {
      ++counters_.sendRefused;
      return;
    }
    ++l.sent;
    ++counters_.blocksSent;
    ++outstanding_;
    if (l.state != State::kUp) return;
  }
}

// An entry cannot be taken out of the middle of due_, so a moved link gets a second one and the
// old one goes stale. If a link moves from 40 to 25, RunDue serves it at 25 and skips the entry
// for 40 unless l.due is 40 again.
void LinkDriver::Schedule(LoadLink& l, std::uint64_t due) {
  if (due == l.due) return;
  l.due = due;
  if (due != NEVER) due_.emplace(due, static_cast<std::uint32_t>(&l - links_.data()));
}

void LinkDriver::RunDue() {
  while (!due_.empty() && due_.top().first <= nowNs_) {
    const auto [when, at] = due_.top();
    due_.pop();
    LoadLink& l = links_[at];
    if (l.due != when) continue;  // moved since
    // Cleared before Service, or Schedule would take an equal new time for one already queued and
    // add no entry.
    l.due = NEVER;
    Service(l);
  }
}

// With a live library link the failure goes through the library, whose stop event reaches Ended by
// way of OnEvent. Ended is called directly when there is no link or no such event came.
void LinkDriver::Fail(LoadLink& l, const std::string& why) {
  if (l.link != nullptr && l.state != State::kEnded) {
    t7_link_fail(l.link, why.c_str());  // the stop event ends the link
    if (l.state == State::kEnded) return;
  }
  Ended(l, why);
}

// Counts a link's end once; further calls return at the first test. It may run inside a library
// callback, so it frees nothing and leaves the link to Reap.
void LinkDriver::Ended(LoadLink& l, const std::string& why) {
  if (l.state == State::kEnded || l.state == State::kClosed) return;
  if (InFlight(l) || l.state == State::kIdle) {
    if (InFlight(l)) --inFlight_;
    // A link that never came up counts as a failed setup and as settled. One that was up was
    // settled by OnEvent already and counts as dropped.
    ++counters_.setupFailed;
    ++settled_;
    if (settled_ == links_.size()) setupEndNs_ = nowNs_;
  } else {
    ++counters_.linksDropped;
    // Its missing echoes will not come, so the drain must not wait for them: 10 sent and 7
    // received take 3 off.
    outstanding_ -= l.sent - l.checker.Received();
  }
  ++counters_.failures[why.empty() ? "the link stopped" : why];
  l.state = State::kEnded;
  ended_.push_back(static_cast<std::uint32_t>(&l - links_.data()));
}

// With 10 blocks sent, 9 acknowledged and 7 echoed, lost grows by 3 and lostAcknowledged by 2. The
// statistics must be read before the link is freed.
void LinkDriver::Reap() {
  for (const std::uint32_t at : ended_) {
    LoadLink& l = links_[at];
    const std::uint64_t received = l.checker.Received();
    counters_.lost += l.sent - received;
    if (l.link != nullptr) {
      // Blocks are acknowledged and echoed in the order sent: those acknowledged beyond the
      // echoes were taken by the service and their echoes lost.
      t7_stats stats = T7_STATS_INIT;
      t7_link_stats(l.link, &stats);
      const std::uint64_t acked = std::min<std::uint64_t>(stats.blocks_acked, l.sent);
      if (acked > received) counters_.lostAcknowledged += acked - received;
      t7_link_free(l.link);
    }
    if (l.fd >= 0) ::close(l.fd);
    l.link = nullptr;
    l.fd = -1;
    l.out = {};
    l.state = State::kClosed;
  }
  ended_.clear();
}

void LinkDriver::CheckSetup() {
  if (setupReported_) return;
  const std::uint64_t limit = Nanos(config_.setupLimitS);
  // nowNs_ counts from the run's epoch, so the limit applies to the whole setup and not to each
  // link.
  if (nowNs_ > limit) {
    for (LoadLink& l : links_) {
      if (InFlight(l) || l.state == State::kIdle) {
        Fail(l, "no answer within the setup limit (--setup-limit)");
      }
    }
    // Links not yet started have just been failed; this keeps StartConnects from connecting them
    // after all.
    nextConnect_ = links_.size();
  }
  if (settled_ < links_.size()) return;
  setupReported_ = true;
  // Raised once per driver, guarded by setupReported_. A driver without links gets here at once.
  ++run_.setupDone;
}

// Gives each link that is up its first slot. A link that comes up later gets one from OnEvent.
void LinkDriver::StartSending() {
  sendingStarted_ = true;
  if (intervalNs_ == NEVER) return;
  const std::uint64_t start = run_.sendStartNs.load();
  for (LoadLink& l : links_) {
    if (l.state != State::kUp) continue;
    // Links 1, 2 and 3 get 0.618, 0.236 and 0.854 of the interval; at 20 ms that is about 12.4,
    // 4.7 and 17.1 ms after the start.
    const double phase = std::fmod(l.index * SPREAD, 1.0);
    l.firstSlotNs = start + static_cast<std::uint64_t>(phase * static_cast<double>(intervalNs_));
    // The minimum keeps an earlier library deadline in force.
    Schedule(l, std::min(l.due, l.firstSlotNs));
  }
}

// The drain ends when no echo is outstanding, when its time is up, or after a silence. The silence
// counts from the last echo or the end of sending, whichever is later, so a run without echoes
// still gets the full wait.
void LinkDriver::CheckDrain() {
  if (drainReported_) return;
  const std::uint64_t silence =
      std::max(lastEchoNs_, run_.sendEndNs.load()) + Nanos(DRAIN_SILENCE_S);
  if (outstanding_ != 0 && nowNs_ < run_.drainEndNs.load() && nowNs_ < silence) return;
  drainReported_ = true;
  ++run_.drainDone;
}

// Run and the destructor both call this; closing_ makes the second call do nothing. It is set
// first so that OnEvent ignores events raised while links are freed, and a planned close is not
// counted as a drop.
void LinkDriver::CloseAll() {
  if (closing_) return;
  closing_ = true;
  for (LoadLink& l : links_) {
    if (l.state == State::kClosed) continue;
    // Links already ended are in ended_; adding them again would make Reap count their losses
    // twice.
    if (l.state != State::kEnded) ended_.push_back(static_cast<std::uint32_t>(&l - links_.data()));
    l.state = State::kEnded;
  }
  Reap();
}

// Only queues the bytes. If they would push the backlog over the limit, none are taken and the
// result is 1.
int LinkDriver::OnWrite(void* user, const std::uint8_t* bytes, std::size_t length) {
  auto& l = *static_cast<LoadLink*>(user);
  if (l.out.size() + length > WRITE_BACKLOG_MAX) return 1;
  l.out.insert(l.out.end(), bytes, bytes + length);
  return 0;
}

void LinkDriver::OnBlock(void* user, std::uint16_t /*token*/, const std::uint8_t* data,
                         std::size_t length) {
  auto& l = *static_cast<LoadLink*>(user);
  LinkDriver& d = *l.driver;
  const EchoChecker::Result result = l.checker.Check(data, length, d.config_.bytes, l.sent);
  switch (result.echo) {
    case Echo::kInOrder:
    case Echo::kOutOfOrder:
      if (result.echo == Echo::kOutOfOrder) ++d.counters_.outOfOrder;
      ++d.counters_.blocksEchoed;
      d.lastEchoNs_ = d.nowNs_;
      // A link that stopped no longer counts towards what the drain waits for.
      if (l.state == State::kUp) --d.outstanding_;
      if (d.nowNs_ <= d.run_.sendEndNs.load()) ++d.counters_.echoesInWindow;
      // A time stamp later than now gives a round trip of 0 instead of wrapping to a huge value.
      d.counters_.roundTrip.Record((d.nowNs_ - std::min(d.nowNs_, result.sentNs)) / NS_PER_US);
      break;
    case Echo::kDuplicate:
      ++d.counters_.duplicates;
      break;
    case Echo::kNeverSent:
      ++d.counters_.neverSent;
      break;
    case Echo::kCorrupt:
      ++d.counters_.corrupt;
      break;
  }
}

// Runs inside library calls, so it only changes state and counters. After room is reported, the
// next Service resumes sending.
void LinkDriver::OnEvent(void* user, int event, const char* text) {
  auto& l = *static_cast<LoadLink*>(user);
  LinkDriver& d = *l.driver;
  if (d.closing_) return;
  if (event == T7_EVENT_SEND_ROOM) {
    l.full = false;
  } else if (event == T7_EVENT_UP && l.state == State::kOpening) {
    l.state = State::kUp;
    --d.inFlight_;
    ++d.settled_;
    ++d.counters_.linksUp;
    d.counters_.setup.Record((d.nowNs_ - l.startNs) / NS_PER_US);
    if (d.settled_ == d.links_.size()) d.setupEndNs_ = d.nowNs_;
    // Sending has already begun, so this link starts at once instead of waiting for a StartSending
    // that will not run again.
    if (d.sendingStarted_ && d.intervalNs_ != NEVER) l.firstSlotNs = d.nowNs_;
  } else if (event == T7_EVENT_STOPPED) {
    d.Ended(l, text != nullptr ? text : "");
  }
}

}  // namespace t7::load
