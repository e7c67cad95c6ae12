// raw_echo_client: the load of `t7 load` without the protocol, for raw_echo_server: N links
// (TCP connections), each sending blocks of --bytes as 2-byte big-endian length and body at
// --rate a second, never more than UNECHOED_MAX unechoed (what a link of t7 load may hold: the
// module's window of 16, the handed blocks not yet written, the library's queue), every echo checked to come once, in order and unchanged
// (t7 load's own check and block contents). The figures are printed as JSON with t7 load's
// names, so that the two compare key by key: blocks/s echoed in the sending time, the round
// trip's percentiles, the server's CPU and RSS (--server-pid) idle, with the links up and at the
// end.
//
//   raw_echo_client --port P [--links N] [--rate R] [--bytes B] [--duration S] [--threads T]
//                   [--server-pid PID]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load/echo_checker.h"
#include "load/load_config.h"
#include "load/load_constants.h"
#include "load/load_report.h"
#include "load/process_probe.h"
#include "pacing/pace_rule.h"
#include "t7/t7.h"

namespace {

using t7::load::Echo;
using t7::load::NS_PER_S;
using t7::load::NS_PER_US;

constexpr std::size_t LENGTH_BYTES = 2;
constexpr std::uint32_t UNECHOED_MAX =
    t7::WINDOW_SIZE + t7::pacing::PACE_UNSENT_MAX + T7_QUEUE_BLOCKS_DEFAULT;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr int EPOLL_EVENTS = 1024;
constexpr int WAIT_MS = 1;  // the longest wait: sending is due at least this often
constexpr double DRAIN_SILENCE_S = t7::load::DRAIN_SILENCE_S;
constexpr unsigned BYTE_BITS = 8;
constexpr double GOLDEN = 0.6180339887498949;   // spreads the links' first blocks over a period
constexpr std::uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1, host byte order

// The monotonic clock does not step back when the wall time is set, and all threads share it. A
// time taken in main can therefore be compared with one taken in a driver, and unsigned
// differences between earlier and later readings do not wrap.
std::uint64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * NS_PER_S +
         static_cast<std::uint64_t>(now.tv_nsec);
}

struct Config {
  std::uint16_t port = 0;
  std::size_t links = 1;
  double rate = 1;
  std::size_t bytes = t7::load::DEFAULT_BYTES;
  double durationS = 5;
  unsigned threads = 1;
  int serverPid = 0;
};

// The start signal between main and the drivers. Each driver adds itself to up and polls
// sendStartNs. Main waits for up to reach the thread count, then stores the end and after it the
// start.
struct Shared {
  std::atomic<std::uint64_t> sendStartNs{0};  // 0 until every link is up
  std::atomic<std::uint64_t> sendEndNs{UINT64_MAX};
  // Counts drivers, not links: a driver adds one after trying all its connections, even if some
  // failed.
  std::atomic<unsigned> up{0};
  std::atomic<unsigned> done{0};
};

// One connection and its state. seq is both the next block's number and the count of blocks made
// so far, so seq less Received() is what is unechoed. in keeps the start of an echo not yet whole,
// out the bytes the socket has not taken. An fd of -1 marks a link that failed or was dropped, and
// the methods pass over it.
struct Link {
  int fd = -1;
  std::uint32_t seq = 0;
  std::uint64_t dueNs = 0;
  t7::load::EchoChecker checker;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
};

// Drives its share of the links from one thread, so links and counters need no lock. links_ must
// keep its size: epoll events carry an index into it, and Watch works that index out from a link's
// address.
class Driver {
 public:
  Driver(const Config& config, Shared& shared, std::size_t links)
      : config_(config), shared_(shared), links_(links), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Driver() {
    for (auto& l : links_) {
      if (l.fd >= 0) ::close(l.fd);
    }
    ::close(epoll_);
  }

  // Connects, waits for the common start, sends until sendEndNs, then drains. The drain ends when
  // nothing is outstanding or when no echo has come for DRAIN_SILENCE_S.
  void Run() {
    Connect();
    shared_.up.fetch_add(1);
    while (shared_.sendStartNs.load() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t start = shared_.sendStartNs.load();
    // Rate 200 gives an interval of 5,000,000 ns. Rate 0 gives 0, which turns sending off and
    // leaves the links idle until the end time.
    const std::uint64_t interval =
        config_.rate > 0 ? static_cast<std::uint64_t>(NS_PER_S / config_.rate) : 0;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      // The fraction of i times GOLDEN places the first block within one interval: links 1, 2 and
      // 3 get 0.618, 0.236 and 0.854. At 10 blocks a second, link 2 starts 23.6 ms in. Without the
      // spread, all links would send at the same instant.
      double spread = static_cast<double>(i) * GOLDEN;
      spread -= static_cast<double>(static_cast<std::uint64_t>(spread));
      links_[i].dueNs = start + static_cast<std::uint64_t>(spread * static_cast<double>(interval));
    }
    std::vector<epoll_event> events(EPOLL_EVENTS);
    std::uint64_t lastEcho = NowNs();
    while (true) {
      const std::uint64_t now = NowNs();
      const bool sending = now < shared_.sendEndNs.load();
      if (sending && interval > 0) SendDue(now, interval);
      if (!sending && (Outstanding() == 0 ||
                       now - lastEcho > static_cast<std::uint64_t>(DRAIN_SILENCE_S * NS_PER_S))) {
        break;
      }
      const int ready = ::epoll_wait(epoll_, events.data(), EPOLL_EVENTS, WAIT_MS);
      for (int i = 0; i < ready; ++i) {
        Link& l = links_[events[i].data.u64];
        // Flush may drop the link, and Read then returns false on the closed descriptor. Errors
        // and hang-ups also go to Read, where recv reports them and the link is dropped.
        if ((events[i].events & EPOLLOUT) != 0) Flush(l);
        if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && Read(l)) {
          lastEcho = NowNs();
        }
      }
    }
    // Blocks still unechoed on open links are lost. Dropped links are left out because Drop has
    // already counted theirs.
    for (auto& l : links_) {
      if (l.fd >= 0) counters_.lost += l.seq - l.checker.Received();
    }
    shared_.done.fetch_add(1);
  }

  // Read this after the driver's thread is joined, as the counters are plain values that Run
  // changes.
  const t7::load::LoadCounters& counters() const { return counters_; }

 private:
  // Connects one link after another. A failure is counted and the rest go on, so the run may start
  // with fewer links than asked for.
  void Connect() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(config_.port);
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (fd >= 0) ::close(fd);
        ++counters_.setupFailed;
        continue;
      }
      // With Nagle's algorithm on, a small block could wait for the acknowledgement of earlier
      // bytes, and that wait would show in the round trip. The socket turns non-blocking after
      // connect, so that connect itself finishes or fails here.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      links_[i].fd = fd;
      ++counters_.linksUp;
    }
  }

  // Dropped links do not count, as their echoes cannot come and would hold the drain until its
  // silence limit.
  std::uint64_t Outstanding() const {
    std::uint64_t total = 0;
    for (const auto& l : links_) {
      if (l.fd >= 0) total += l.seq - l.checker.Received();
    }
    return total;
  }

  // SendDue: each link whose block is due sends it, unless UNECHOED_MAX are unechoed; a link
  // held back sends when its echoes come, and never catches up in a burst.
  void SendDue(std::uint64_t now, std::uint64_t interval) {
    for (auto& l : links_) {
      if (l.fd < 0 || l.dueNs > now || l.seq - l.checker.Received() >= UNECHOED_MAX) continue;
      // The option check on --bytes keeps the body within PAYLOAD_MAX, and so within this array.
      std::array<std::uint8_t, LENGTH_BYTES + t7::load::PAYLOAD_MAX> block{};
      block[0] = static_cast<std::uint8_t>(config_.bytes >> BYTE_BITS);
      block[1] = static_cast<std::uint8_t>(config_.bytes);
      t7::load::FillBlock(l.seq, now, block.data() + LENGTH_BYTES, config_.bytes);
      // Counted before Write, so that if Write drops the link, Drop includes this block among the
      // lost.
      ++l.seq;
      ++counters_.blocksSent;
      // A late link keeps at most one interval of arrears. With an interval of 10 ms, a block due
      // at 100 but sent at 500 makes the next due at 490, not 110: about two blocks follow
      // quickly, then the pace is normal again.
      l.dueNs = std::max(l.dueNs + interval, now - interval);
      Write(l, block.data(), LENGTH_BYTES + config_.bytes);
    }
  }

  // Bytes already waiting in out must go first. Sending past them would put a new block in the
  // middle of an old one and break the length framing.
  void Write(Link& l, const std::uint8_t* data, std::size_t count) {
    if (!l.out.empty()) {
      l.out.insert(l.out.end(), data, data + count);
      return;
    }
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the whole
    // process instead of this link.
    const ssize_t sent = ::send(l.fd, data, count, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) {
      Drop(l);
      return;
    }
    // A negative result here means EAGAIN: nothing was taken and the whole block is kept. If 50 of
    // 121 bytes were taken, the other 71 wait in out for EPOLLOUT.
    const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (done < count) {
      l.out.assign(data + done, data + count);
      Watch(l, EPOLLIN | EPOLLOUT);
    }
  }

  void Flush(Link& l) {
    if (l.fd < 0 || l.out.empty()) return;
    const ssize_t sent = ::send(l.fd, l.out.data(), l.out.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) {
      Drop(l);
      return;
    }
    if (sent > 0) l.out.erase(l.out.begin(), l.out.begin() + sent);
    // An idle socket is nearly always writable, so leaving EPOLLOUT on would make epoll_wait
    // return at once and the loop spin.
    if (l.out.empty()) Watch(l, EPOLLIN);
  }

  // EPOLL_CTL_MOD replaces the user data along with the events, so the index is set again. l must
  // be an element of links_.
  void Watch(Link& l, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<std::uint64_t>(&l - links_.data());
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, l.fd, &event);
  }

  // Needs an open link. The loss is counted here, once, and closing the descriptor also takes it
  // out of the epoll set.
  void Drop(Link& l) {
    counters_.lost += l.seq - l.checker.Received();
    ++counters_.linksDropped;
    ::close(l.fd);
    l.fd = -1;
  }

  // Read: every whole echo checked; true when any came.
  bool Read(Link& l) {
    if (l.fd < 0) return false;
    std::array<std::uint8_t, READ_CHUNK> chunk{};
    bool any = false;
    while (true) {
      const ssize_t got = ::recv(l.fd, chunk.data(), chunk.size(), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        Drop(l);
        return any;
      }
      if (got < 0) return any;
      l.in.insert(l.in.end(), chunk.data(), chunk.data() + got);
      std::size_t at = 0;
      // One arrival time serves all echoes completed by this chunk.
      const std::uint64_t now = NowNs();
      while (l.in.size() - at >= LENGTH_BYTES) {
        // Bytes 0x01 0x2C give 300. If fewer than 302 bytes are there, the part stays in the
        // buffer, header included, until a later chunk completes it.
        const std::size_t length = (std::size_t{l.in[at]} << BYTE_BITS) | l.in[at + 1];
        if (l.in.size() - at < LENGTH_BYTES + length) break;
        Check(l, l.in.data() + at + LENGTH_BYTES, length, now);
        at += LENGTH_BYTES + length;
        any = true;
      }
      l.in.erase(l.in.begin(), l.in.begin() + static_cast<std::ptrdiff_t>(at));
      // A short read suggests the socket is empty, which saves a recv. Epoll is level-triggered
      // here, so anything arriving later is reported by the next wait.
      if (static_cast<std::size_t>(got) < chunk.size()) return any;
    }
  }

  void Check(Link& l, const std::uint8_t* data, std::size_t length, std::uint64_t now) {
    const auto result = l.checker.Check(data, length, config_.bytes, l.seq);
    switch (result.echo) {
      case Echo::kInOrder:
        ++counters_.blocksEchoed;
        // Echoes that come during the drain count as echoed but not as within the sending time.
        if (now < shared_.sendEndNs.load()) ++counters_.echoesInWindow;
        counters_.roundTrip.Record((now - result.sentNs) / NS_PER_US);
        break;
      case Echo::kDuplicate:
        ++counters_.duplicates;
        break;
      case Echo::kOutOfOrder:
        ++counters_.outOfOrder;
        break;
      case Echo::kNeverSent:
        ++counters_.neverSent;
        break;
      case Echo::kCorrupt:
        ++counters_.corrupt;
        break;
    }
  }

  const Config& config_;
  Shared& shared_;
  std::vector<Link> links_;
  int epoll_;
  t7::load::LoadCounters counters_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Links of raw echo blocks to raw_echo_server, every echo checked (the yardstick)"};
  Config config;
  app.add_option("--port", config.port, "The server's port on 127.0.0.1")->required();
  app.add_option("--links", config.links, "Links (TCP connections)")
      ->check(CLI::Range(std::size_t{1}, t7::load::LINKS_MAX));
  app.add_option("--rate", config.rate, "Blocks per second each link sends")
      ->check(CLI::Range(0.0, t7::load::RATE_MAX));
  app.add_option("--bytes", config.bytes, "Bytes of each block")
      ->check(CLI::Range(t7::load::PAYLOAD_MIN, t7::load::PAYLOAD_MAX));
  app.add_option("--duration", config.durationS, "Seconds of sending, once every link is up")
      ->check(CLI::Range(0.0, t7::load::DURATION_MAX_S));
  app.add_option("--threads", config.threads, "Threads, each driving a share of the links")
      ->check(CLI::Range(1U, t7::load::THREADS_MAX));
  app.add_option("--server-pid", config.serverPid, "The server's process, for its CPU and RSS");
  CLI11_PARSE(app, argc, argv);

  // Each link takes a descriptor, so the soft limit is raised to the hard one before any driver
  // connects.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::string error;  // the server's, once it could not be sampled
  const auto sample = [&] {
    return config.serverPid != 0 ? t7::load::SampleProcess(config.serverPid, &error)
                                 : t7::load::ProcessSample{};
  };
  Shared shared;
  // Taken before any driver exists, so it shows the server without these links.
  const auto base = sample();
  std::vector<std::unique_ptr<Driver>> drivers;
  for (unsigned t = 0; t < config.threads; ++t) {
    // The remainder goes to the first threads, one link each: 10 links on 4 threads give 3, 3, 2
    // and 2. With more threads than links, some drivers have none and still report in.
    const std::size_t share = config.links / config.threads + (t < config.links % config.threads);
    drivers.push_back(std::make_unique<Driver>(config, shared, share));
  }
  std::vector<std::thread> running;
  // Each thread refers to its element of drivers, so that vector must not grow from here on.
  for (auto& driver : drivers) running.emplace_back([&driver] { driver->Run(); });
  while (shared.up.load() < config.threads)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto up = sample();
  const double cpuStart = t7::load::CpuSecondsOfSelf();
  const std::uint64_t start = NowNs();
  // The end must be stored before the start: a driver leaves its wait on sendStartNs and then
  // reads sendEndNs.
  shared.sendEndNs = start + static_cast<std::uint64_t>(config.durationS * NS_PER_S);
  shared.sendStartNs = start;
  std::this_thread::sleep_for(std::chrono::nanoseconds(shared.sendEndNs.load() - start));
  // Sampled before the join, so the drain's length does not enter the server's figures or the
  // client's CPU time.
  const auto end = sample();
  const double clientCpu = t7::load::CpuSecondsOfSelf() - cpuStart;
  const double window = static_cast<double>(NowNs() - start) / NS_PER_S;
  for (auto& thread : running) thread.join();

  t7::load::LoadResult result;
  result.config.target = {LOOPBACK, config.port};
  result.config.links = config.links;
  result.config.rate = config.rate;
  result.config.bytes = config.bytes;
  result.config.durationS = config.durationS;
  result.config.threads = config.threads;
  result.config.serverPid = config.serverPid;
  result.sources = 1;
  for (const auto& driver : drivers) result.counters.Merge(driver->counters());
  result.windowSeconds = window;
  result.clientCpuSeconds = clientCpu;
  result.client = t7::load::SampleProcess(::getpid(), &error);
  result.serverError = config.serverPid != 0 ? error : std::string();
  result.serverBase = base;
  result.serverUp = up;
  result.serverEnd = end;
  std::fputs(t7::load::ReportJson(result).c_str(), stdout);
  return result.Clean() ? 0 : 1;
}
