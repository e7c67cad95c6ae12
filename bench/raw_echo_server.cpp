// raw_echo_server: the yardstick `t7 serve` is measured against: a TCP echo server with no
// protocol, as lean as one can be on epoll. Each message is a 2-byte big-endian length and that
// many bytes; every whole message that arrives goes back as it came. One thread per --threads,
// each with a listener of its own on the shared port (SO_REUSEPORT), its own epoll and its own
// connections; TCP_NODELAY on every connection. A connection holds no buffer while it has no
// partial message and nothing unwritten, so an idle one costs its descriptor and a few words.
//
//   raw_echo_server [--listen 127.0.0.1:PORT] [--threads N]
// Prints "listening on 127.0.0.1:PORT" on standard error once every thread listens; runs until
// SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t LENGTH_BYTES = 2;
constexpr std::size_t READ_CHUNK = 64 * 1024;  // one read into the thread's buffer
constexpr int EPOLL_EVENTS = 1024;
constexpr int LISTEN_BACKLOG = 4096;
constexpr std::uint16_t DEFAULT_PORT = 0;
constexpr unsigned BYTE_BITS = 8;
constexpr std::uintptr_t LISTENER_TAG = 0;  // epoll data of the listener
constexpr std::uintptr_t WAKE_TAG = 1;      // of the stop's eventfd

std::atomic<bool> stopping{false};

struct Connection {
  int fd = -1;
  std::vector<std::uint8_t> partial;  // the start of a message whose rest has not come
  std::vector<std::uint8_t> unsent;   // echoes the socket did not take yet
};

// WholeMessages: the bytes of the whole messages at the start of data.
std::size_t WholeMessages(const std::uint8_t* data, std::size_t count) {
  std::size_t at = 0;
  while (count - at >= LENGTH_BYTES) {
    const std::size_t length = (std::size_t{data[at]} << BYTE_BITS) | data[at + 1];
    if (count - at < LENGTH_BYTES + length) break;
    at += LENGTH_BYTES + length;
  }
  return at;
}

int Listener(std::uint32_t address, std::uint16_t port, std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  at.sin_port = htons(port);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, LISTEN_BACKLOG) != 0) {
    *error = std::string("cannot listen: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

class Loop {
 public:
  Loop(int listener, int wake) : listener_(listener), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    Watch(listener_, EPOLLIN, LISTENER_TAG);
    Watch(wake, EPOLLIN, WAKE_TAG);
  }
  ~Loop() {
    for (auto& [fd, connection] : connections_) ::close(fd);
    ::close(epoll_);
    ::close(listener_);
  }

  void Run() {
    std::vector<epoll_event> events(EPOLL_EVENTS);
    while (!stopping.load(std::memory_order_relaxed)) {
      const int ready = ::epoll_wait(epoll_, events.data(), EPOLL_EVENTS, -1);
      for (int i = 0; i < ready; ++i) {
        const std::uintptr_t tag = events[i].data.u64;
        if (tag == LISTENER_TAG) {
          Accept();
        } else if (tag != WAKE_TAG) {
          Serve(*reinterpret_cast<Connection*>(tag), events[i].events);
        }
      }
    }
  }

 private:
  void Watch(int fd, std::uint32_t events, std::uintptr_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void Rewatch(Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = reinterpret_cast<std::uintptr_t>(&c);
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  }

  void Accept() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // none waiting (or out of descriptors: the next wake-up tries again)
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      Watch(fd, EPOLLIN, reinterpret_cast<std::uintptr_t>(connection.get()));
      connections_.emplace(fd, std::move(connection));
    }
  }

  void Close(Connection& c) {
    ::close(c.fd);  // also leaves the epoll set
    connections_.erase(c.fd);
  }

  // Serve: everything readable is read; the whole messages go back in one write per read.
  void Serve(Connection& c, std::uint32_t events) {
    if ((events & EPOLLOUT) != 0 && !Flush(c)) return;
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) return;
    while (true) {
      std::uint8_t* data = buffer_.data();
      std::size_t have = 0;
      if (!c.partial.empty()) {  // the partial message first, then what follows it
        have = c.partial.size();
        std::memcpy(data, c.partial.data(), have);
        std::vector<std::uint8_t>().swap(c.partial);
      }
      const std::size_t room = buffer_.size() - have;
      const ssize_t got = ::recv(c.fd, data + have, room, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        Close(c);
        return;
      }
      if (got < 0) {
        if (have > 0) c.partial.assign(data, data + have);
        return;
      }
      have += static_cast<std::size_t>(got);
      const std::size_t whole = WholeMessages(data, have);
      c.partial.assign(data + whole, data + have);
      if (whole > 0 && !Send(c, data, whole)) return;
      if (static_cast<std::size_t>(got) < room) return;  // a short read: nothing more waits
    }
  }

  // Send: the echo, or what the socket does not take kept for EPOLLOUT. False when closed.
  bool Send(Connection& c, const std::uint8_t* data, std::size_t count) {
    if (!c.unsent.empty()) {
      c.unsent.insert(c.unsent.end(), data, data + count);
      return true;
    }
    const ssize_t sent = ::send(c.fd, data, count, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) {
      Close(c);
      return false;
    }
    const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (done < count) {
      c.unsent.assign(data + done, data + count);
      Rewatch(c, EPOLLIN | EPOLLOUT);
    }
    return true;
  }

  bool Flush(Connection& c) {
    const ssize_t sent = ::send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) {
      Close(c);
      return false;
    }
    if (sent > 0) c.unsent.erase(c.unsent.begin(), c.unsent.begin() + sent);
    if (c.unsent.empty()) {
      std::vector<std::uint8_t>().swap(c.unsent);
      Rewatch(c, EPOLLIN);
    }
    return true;
  }

  int listener_;
  int epoll_;
  std::array<std::uint8_t, READ_CHUNK + LENGTH_BYTES + UINT16_MAX> buffer_{};
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

int wakeFd = -1;

void OnSignal(int) {
  stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A raw TCP echo server: 2-byte length and body, no protocol (the yardstick)"};
  std::string listen = "127.0.0.1:" + std::to_string(DEFAULT_PORT);
  unsigned threads = 1;
  app.add_option("--listen", listen, "127.0.0.1:PORT (the loopback only; 0: the system chooses)")
      ->capture_default_str();
  app.add_option("--threads", threads, "Event loops, each with its own listener on the port")
      ->check(CLI::Range(1U, 256U))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const auto colon = listen.rfind(':');
  in_addr address{};
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address) != 1 ||
      (ntohl(address.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "raw_echo_server: --listen '%s' is not 127.x.x.x:PORT\n", listen.c_str());
    return 2;
  }
  std::uint16_t port = static_cast<std::uint16_t>(std::stoul(listen.substr(colon + 1)));
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < threads; ++i) {
    std::string error;
    const int fd = Listener(ntohl(address.s_addr), port, &error);
    if (fd < 0) {
      std::fprintf(stderr, "raw_echo_server: %s on %s\n", error.c_str(), listen.c_str());
      return 1;
    }
    if (port == 0) {  // the others share the port the first was given
      sockaddr_in bound{};
      socklen_t size = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
      port = ntohs(bound.sin_port);
    }
    loops.push_back(std::make_unique<Loop>(fd, wakeFd));
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::fprintf(stderr, "raw_echo_server: listening on %s:%u, %u threads\n",
               listen.substr(0, colon).c_str(), port, threads);
  std::vector<std::thread> running;
  for (auto& loop : loops) running.emplace_back([&loop] { loop->Run(); });
  for (auto& thread : running) thread.join();
  return 0;
}
