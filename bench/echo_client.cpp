// echo_client.cpp: a caller of libt7 on a TCP connection to an echo service.
#include "echo_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace t7::bench {
namespace {

constexpr std::size_t INIT_RECORD_BYTES = 64;
constexpr char INIT_PRODUCT[] = "KELVORA";
constexpr std::uint16_t TOKEN = 1;
constexpr std::size_t SEQ_BYTES = 4;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr int POLL_MAX_MS = 10;
constexpr double NS_PER_MS = 1e6;

// The monotonic clock keeps a change of the wall clock out of latencies and deadlines.
std::uint64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t NowMs() {
  return NowNs() / 1000000u;
}

// Block n: its number in 4 bytes, then filler to a length of 4 + n % (117 - 4 + 1).
std::size_t BlockLength(std::uint64_t n) {
  // Block 0 has 4 bytes, block 113 has 117, and block 114 starts again at 4, so the receiver can
  // work out the length from the number alone.
  return SEQ_BYTES + n % (T7_MAX_BLOCK - SEQ_BYTES + 1);
}

}  // namespace

EchoClient::EchoClient(int port, const CallerOptions& options)
    : options_(options),
      port_(port),
      limit_(options.blocks),
      link_(
          [this](const std::uint8_t* bytes, std::size_t length) { return Write(bytes, length); }) {
  // The callbacks capture this, which is why the object can be neither copied nor assigned.
  link_.OnBlock([this](std::uint16_t, const std::uint8_t* data, std::size_t length) {
    OnBlock(data, length);
  });
  link_.OnEvent([this](int event, const char* text) {
    events_.push_back(event);
    if (event == T7_EVENT_STOPPED && text != nullptr) stopText_ = text;
    if (event == T7_EVENT_SEND_ROOM) full_ = false;
    if (event == T7_EVENT_UP || event == T7_EVENT_RESTORED || event == T7_EVENT_SEND_ROOM) {
      SendMore();
    }
  });
  // One acknowledgement sends at most one block. After a FULL these sends pause until the room
  // event clears full_.
  link_.OnAcked([this](std::uint16_t) {
    ++acked_;
    if (options_.kind == CallerKind::kOnAcked && !full_) SendOne();
  });
  // The option has to agree with the branch Write takes, since it decides whether Write returns a
  // byte count or plain 0.
  if (options_.writeCounts) t7_link_set_option(link_.get(), T7_OPT_WRITE_COUNTS, 1);
  sentAtNs_.reserve(options_.blocks);
  latenciesMs_.reserve(options_.blocks);
}

EchoClient::~EchoClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool EchoClient::Open() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  // TCP_NODELAY stops the kernel from holding small frames back to merge them, which would add to
  // the echo latency. The socket turns non-blocking after connect, so connect itself can simply
  // wait.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  std::vector<std::uint8_t> record(INIT_RECORD_BYTES, 0);
  // The -1 leaves out the string's terminating zero; the rest of the record stays zero.
  std::copy(INIT_PRODUCT, INIT_PRODUCT + sizeof INIT_PRODUCT - 1, record.begin());
  // The link gets the time first, from the same clock that RunUntil later compares its deadlines
  // with.
  link_.Tick(NowMs());
  return link_.Open(record.data(), record.size()) == T7_OK;
}

bool EchoClient::Saw(int event) const {
  return std::find(events_.begin(), events_.end(), event) != events_.end();
}

int EchoClient::Write(const std::uint8_t* bytes, std::size_t length) {
  if (!options_.writeCounts) {
    // The wrapper's caller takes everything: what the socket leaves waits here.
    out_.insert(out_.end(), bytes, bytes + length);
    Flush();
    return 0;
  }
  const ssize_t took = ::send(fd_, bytes, length, MSG_NOSIGNAL);
  if (took >= 0) {
    // A short send makes RunUntil poll for POLLOUT, which then calls t7_link_writable.
    if (static_cast<std::size_t>(took) < length) wantWrite_ = true;
    return static_cast<int>(took);
  }
  // A full socket buffer counts as 0 bytes taken, not as an error.
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    wantWrite_ = true;
    return 0;
  }
  return -1;
}

void EchoClient::Flush() {
  while (!out_.empty()) {
    const ssize_t took = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (took <= 0) {
      wantWrite_ = true;
      return;
    }
    // Drops just the prefix the socket took, so the rest goes out in order.
    out_.erase(out_.begin(), out_.begin() + took);
  }
  wantWrite_ = false;
}

// echoed_ is the next number expected. If it is 5 and block 7 arrives, that is one out of order
// and echoed_ becomes 8; blocks 5 and 6 arriving later count as duplicates.
void EchoClient::OnBlock(const std::uint8_t* data, std::size_t length) {
  if (length < SEQ_BYTES) return;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < SEQ_BYTES; ++i) n = n << 8 | data[i];
  if (n < echoed_) {
    ++duplicates_;
    return;
  }
  if (n != echoed_ || length != BlockLength(n)) ++outOfOrder_;
  if (n < sentAtNs_.size()) {
    latenciesMs_.push_back(static_cast<double>(NowNs() - sentAtNs_[n]) / NS_PER_MS);
  }
  echoed_ = std::max<std::uint64_t>(echoed_, n + 1u);
}

bool EchoClient::SendOne() {
  if (sent_ >= options_.blocks || sent_ >= limit_) return false;
  std::uint8_t block[T7_MAX_BLOCK];
  const std::size_t length = BlockLength(sent_);
  for (std::size_t i = 0; i < SEQ_BYTES; ++i) {
    // Most significant byte first, as OnBlock reads it: block 258 starts with 0, 0, 1, 2.
    block[i] = static_cast<std::uint8_t>(sent_ >> (8 * (SEQ_BYTES - 1 - i)));
  }
  std::fill(block + SEQ_BYTES, block + length, static_cast<std::uint8_t>('a' + sent_ % 26));
  const int result = link_.Send(TOKEN, block, length);
  if (result != T7_OK) {
    // Other failures also end the caller's loop, but leave full_ false.
    full_ = result == T7_ERR_FULL;
    return false;
  }
  // Appended once per accepted block, so the index is the block's number.
  sentAtNs_.push_back(NowNs());
  ++sent_;
  return true;
}

void EchoClient::SendMore() {
  if (link_.State() != T7_STATE_UP) return;
  if (options_.kind == CallerKind::kOutstanding) {
    // With 16 allowed, 20 sent and 5 echoed, 15 are out and one more may go.
    while (sent_ - echoed_ < options_.outstanding && SendOne()) {
    }
    return;
  }
  // Until FULL; the acknowledgement-driven caller only starts this way.
  while (SendOne()) {
  }
}

void EchoClient::ReadAll() {
  std::uint8_t buffer[READ_CHUNK];
  for (;;) {
    // Reads until the socket has nothing left; 0 means that the peer closed.
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
      link_.Feed(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) link_.Fail("the service closed the connection");
    return;
  }
}

bool EchoClient::RunUntil(const std::function<bool()>& done, int timeoutMs) {
  const std::uint64_t end = NowMs() + static_cast<std::uint64_t>(timeoutMs);
  // done() is tested before the stop and the timeout, so a goal met in the last turn still counts.
  while (!done()) {
    if (Saw(T7_EVENT_STOPPED) || NowMs() >= end) return false;
    const std::uint64_t now = NowMs();
    // The wait ends at the link's next deadline or after 10 ms, whichever is sooner.
    const std::uint64_t deadline = std::min(link_.NextDeadline(), now + POLL_MAX_MS);
    pollfd poll{fd_, static_cast<short>(POLLIN | (wantWrite_ ? POLLOUT : 0)), 0};
    ::poll(&poll, 1, static_cast<int>(deadline > now ? deadline - now : 0));
    if ((poll.revents & POLLOUT) != 0) {
      // Cleared before the call, because a write made during it may fill the socket and set the
      // flag again.
      wantWrite_ = false;
      if (options_.writeCounts) {
        t7_link_writable(link_.get());
      } else {
        Flush();
      }
    }
    // Hangups and errors go to ReadAll too, where recv takes any remaining bytes before it reports
    // the close.
    if ((poll.revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadAll();
    link_.Tick(NowMs());
    // The acknowledgement-driven caller sends only from its callbacks; the others whenever they
    // may (the one that sends until FULL waits for the room event after a FULL).
    if (options_.kind != CallerKind::kOnAcked && !full_) SendMore();
  }
  return true;
}

// Takes a copy because it sorts. For 5 values and p 0.5 the rank is ceil(2.5) = 3, so index 2, the
// middle one; p 0 gives the smallest.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace t7::bench
