// asio_channels.cpp: the real transports on Asio: a TCP client, a serial line and a child
// process's standard input and output; the channel over an accepted TCP socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/serial_port.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/address.h"
#include "runtime/asio_loop.h"
#include "runtime/channel.h"
#include "runtime/tcp_channel.h"

namespace t7::runtime {
namespace {

constexpr std::size_t READ_CHUNK = LOOP_READ_BUFFER_BYTES;
// Room a drained write buffer keeps: a few frames, what a link at a steady pace writes at once.
constexpr std::size_t WRITE_BUFFER_KEPT = 1024;
constexpr char PREFIX_TCP[] = "tcp:";
constexpr char STDIO_NAME[] = "stdio";
constexpr unsigned SERIAL_DATA_BITS = 8;
constexpr char SHELL[] = "/bin/sh";
constexpr int EXEC_FAILED_STATUS = 127;  // what a shell reports for a command it cannot run
constexpr int EXEC_STOP_WAIT_MS = 1000;  // a child gets this long after SIGTERM before SIGKILL
constexpr int EXEC_STOP_POLL_MS = 10;
// A child whose output has ended gets this long to exit, so that its exit status can be told;
// one that lives on is reaped later, when the channel closes.
constexpr int EXEC_EXIT_WAIT_MS = 50;
constexpr int EXEC_EXIT_POLL_MS = 1;

// StreamChannel: reads from one Asio stream, writes to another (the same for a socket or a
// serial port). Writes are queued and go out one after the other, in order.
//
// A socket is cheap while idle: it is read only once it is readable, into the loop's buffer
// (AsioLoop::ReadBuffer). Writes take turns between two buffers, which keep their room while
// the channel is busy (no allocation per write) and give back a large one once drained.
template <typename ReadStream, typename WriteStream>
class StreamChannel : public Channel {
  static constexpr bool SOCKET = std::is_same_v<ReadStream, asio::ip::tcp::socket> &&
                                 std::is_same_v<WriteStream, asio::ip::tcp::socket>;

 public:
  StreamChannel(AsioLoop& loop, std::string name, ChannelKind kind)
      : Channel(loop), asioLoop_(loop), name_(std::move(name)), kind_(kind) {}

  void Start() override {
    started_ = true;
    if constexpr (!SOCKET) buffer_.resize(READ_CHUNK);
    ReadMore();
  }

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    if (!IsOpen()) return false;
    if (count == 0) return true;
    pending_.insert(pending_.end(), bytes, bytes + count);
    waiting_ += count;
    if (!writing_) WriteNext();
    return true;
  }

  std::size_t BytesWaiting() const override { return waiting_; }
  bool IsOpen() const override { return !closed_ && !Ended(); }
  ChannelKind Kind() const override { return kind_; }
  std::string Name() const override { return name_; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    DropQueue();
    CloseStreams();
  }

 protected:
  virtual ReadStream& Reader() = 0;
  virtual WriteStream& Writer() = 0;
  virtual void CloseStreams() = 0;

  void OnReadingResumed() override {
    if (started_ && !reading_ && IsOpen()) ReadMore();
  }

  void Fail(const asio::error_code& error) {
    if (closed_ || error == asio::error::operation_aborted) return;
    ReportEnd(
        EndText(error == asio::error::eof ? std::string(TEXT_REMOTE_CLOSED) : error.message()));
    DropQueue();
  }

  // EndText: what the end is reported with; the stream's own text unless a channel knows more.
  virtual std::string EndText(std::string streamText) { return streamText; }

 private:
  void ReadMore() {
    if (ReadingPaused() || !IsOpen()) return;
    reading_ = true;
    if constexpr (SOCKET) {
      Reader().async_wait(ReadStream::wait_read,
                          [this, alive = AliveToken()](const asio::error_code& error) {
                            if (alive.expired()) return;
                            reading_ = false;
                            if (error) {
                              Fail(error);
                              return;
                            }
                            ReadReady();
                          });
    } else {
      Reader().async_read_some(
          asio::buffer(buffer_),
          [this, alive = AliveToken()](const asio::error_code& error, std::size_t count) {
            if (alive.expired()) return;
            reading_ = false;
            if (error) {
              Fail(error);
              return;
            }
            Deliver(buffer_.data(), count);
            ReadMore();
          });
    }
  }

  // ReadReady: the socket is readable: one read into the loop's buffer, handed on at once.
  void ReadReady() {
    if (ReadingPaused() || !IsOpen()) return;  // read again when resumed
    const std::span<std::uint8_t> buffer = asioLoop_.ReadBuffer();
    asio::error_code error;
    const std::size_t count = Reader().read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
      Fail(error);
      return;
    }
    Deliver(buffer.data(), count);
    ReadMore();
  }

  // WriteNext: what waits goes out in one write; what comes meanwhile waits for the next.
  void WriteNext() {
    if (pending_.empty() || !IsOpen()) {
      writing_ = false;
      ReleaseQueue();
      return;
    }
    if constexpr (SOCKET) {
      if (SendAtOnce()) return;
    }
    writing_ = true;
    sending_.swap(pending_);
    asio::async_write(Writer(), asio::buffer(sending_),
                      [this, alive = AliveToken()](const asio::error_code& error, std::size_t) {
                        if (alive.expired()) return;
                        writing_ = false;
                        if (error) {
                          Fail(error);
                          return;
                        }
                        waiting_ -= std::min(waiting_, sending_.size());
                        sending_.clear();
                        WriteNext();
                        Written();
                      });
  }

  // SendAtOnce: a socket takes what it has room for now, in this call, so that BytesWaiting()
  // tells at once what the system did not take (a writer that paces by it writes more in one
  // turn). True when nothing is left to write.
  bool SendAtOnce() {
    const int fd = Writer().native_handle();
    const ssize_t sent = ::send(fd, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET) && PeerClosed(fd)) {
      Fail(asio::error::eof);  // the far end closed: that is the end to report, not the write's
      return true;
    }
    if (sent <= 0) return false;  // full, or failed: the asynchronous write tells which
    const auto taken = static_cast<std::size_t>(sent);
    waiting_ -= std::min(waiting_, taken);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (WatchingWritten()) PostWritten();
    if (!pending_.empty()) return false;
    ReleaseQueue();
    return true;
  }

  // PeerClosed: the far end's close waits to be read, with nothing before it.
  static bool PeerClosed(int fd) {
    std::uint8_t byte = 0;
    return ::recv(fd, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // PostWritten: the written report from the loop, never inside the writer's own call.
  void PostWritten() {
    asioLoop_.Post([this, alive = AliveToken()] {
      if (!alive.expired()) Written();
    });
  }

  void DropQueue() {
    pending_.clear();
    if (!writing_) sending_.clear();  // a write under way still reads its buffer
    waiting_ = 0;
    ReleaseQueue();
  }

  // ReleaseQueue: a drained buffer keeps at most WRITE_BUFFER_KEPT bytes of room.
  void ReleaseQueue() {
    if (pending_.empty() && pending_.capacity() > WRITE_BUFFER_KEPT) pending_.shrink_to_fit();
    if (!writing_ && sending_.empty() && sending_.capacity() > WRITE_BUFFER_KEPT) {
      sending_.shrink_to_fit();
    }
  }

  AsioLoop& asioLoop_;
  std::string name_;
  ChannelKind kind_;
  std::vector<std::uint8_t> buffer_;   // a serial line's or a pipe's own read buffer
  std::vector<std::uint8_t> sending_;  // being written
  std::vector<std::uint8_t> pending_;  // to write after it
  std::size_t waiting_ = 0;
  bool started_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

// Reads what the descriptor holds right now, without waiting, and drops it.
void DrainDescriptor(int fd) {
  std::array<std::uint8_t, READ_CHUNK> scratch{};
  for (;;) {
    const ssize_t got = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && errno == ENOTSOCK) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      while (::read(fd, scratch.data(), scratch.size()) > 0) {
      }
    }
    return;
  }
}

class TcpChannel final : public StreamChannel<asio::ip::tcp::socket, asio::ip::tcp::socket> {
 public:
  TcpChannel(AsioLoop& loop, std::string name, asio::ip::tcp::socket socket)
      : StreamChannel(loop, std::move(name), ChannelKind::kNetwork), socket_(std::move(socket)) {}
  ~TcpChannel() override { Close(); }

 protected:
  asio::ip::tcp::socket& Reader() override { return socket_; }
  asio::ip::tcp::socket& Writer() override { return socket_; }
  void CloseStreams() override {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  void DropSystemInput() override {
    if (socket_.is_open()) DrainDescriptor(socket_.native_handle());
  }

 private:
  asio::ip::tcp::socket socket_;
};

class SerialChannel final : public StreamChannel<asio::serial_port, asio::serial_port> {
 public:
  SerialChannel(AsioLoop& loop, std::string name, asio::serial_port port, std::uint32_t baud)
      : StreamChannel(loop, std::move(name), ChannelKind::kSerial),
        port_(std::move(port)),
        baud_(baud) {}
  ~SerialChannel() override { Close(); }
  std::uint32_t LineSpeed() const override { return baud_; }

 protected:
  asio::serial_port& Reader() override { return port_; }
  asio::serial_port& Writer() override { return port_; }
  void CloseStreams() override {
    asio::error_code ignored;
    port_.close(ignored);
  }
  void DropSystemInput() override {
    if (port_.is_open()) ::tcflush(port_.native_handle(), TCIFLUSH);
  }

 private:
  asio::serial_port port_;
  std::uint32_t baud_;
};

using Descriptor = asio::posix::stream_descriptor;

class ExecChannel final : public StreamChannel<Descriptor, Descriptor> {
 public:
  ExecChannel(AsioLoop& loop, std::string name, pid_t child, int fromChild, int toChild)
      : StreamChannel(loop, std::move(name), ChannelKind::kNetwork),
        child_(child),
        fromChild_(loop.Context(), fromChild),
        toChild_(loop.Context(), toChild) {}
  ~ExecChannel() override {
    Close();
    Reap();
  }

 protected:
  Descriptor& Reader() override { return fromChild_; }
  Descriptor& Writer() override { return toChild_; }
  void CloseStreams() override {
    asio::error_code ignored;
    fromChild_.close(ignored);
    toChild_.close(ignored);
    Reap();
  }
  void DropSystemInput() override {
    if (fromChild_.is_open()) DrainDescriptor(fromChild_.native_handle());
  }
  // A child whose pipes end has usually exited, or is about to: its exit says why it went.
  std::string EndText(std::string streamText) override {
    int raw = 0;
    for (int waited = 0; child_ > 0; waited += EXEC_EXIT_POLL_MS) {
      if (::waitpid(child_, &raw, WNOHANG) == child_) {
        child_ = -1;
        // A clean exit adds nothing to the end of its output.
        if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return streamText;
        return streamText + "; " + ExitText(raw);
      }
      if (waited >= EXEC_EXIT_WAIT_MS) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(EXEC_EXIT_POLL_MS));
    }
    return streamText;
  }

 private:
  static std::string ExitText(int raw) {
    if (WIFEXITED(raw)) {
      const int status = WEXITSTATUS(raw);
      return "its command exited with status " + std::to_string(status) +
             (status == EXEC_FAILED_STATUS ? " (not found, or it could not be run)" : "");
    }
    if (WIFSIGNALED(raw))
      return "its command was killed by signal " + std::to_string(WTERMSIG(raw));
    return "its command ended";  // neither: not reported by waitpid without WUNTRACED
  }

  // Ends the child's process group: SIGTERM, then SIGKILL if it has not gone in time.
  void Reap() {
    if (child_ <= 0) return;
    ::kill(-child_, SIGTERM);
    for (int waited = 0; waited < EXEC_STOP_WAIT_MS; waited += EXEC_STOP_POLL_MS) {
      if (::waitpid(child_, nullptr, WNOHANG) == child_) {
        child_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(EXEC_STOP_POLL_MS));
    }
    ::kill(-child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

  pid_t child_;
  Descriptor fromChild_;
  Descriptor toChild_;
};

// StdioChannel: this process's standard input and output (a link from inetd or a socket unit).
class StdioChannel final : public StreamChannel<Descriptor, Descriptor> {
 public:
  StdioChannel(AsioLoop& loop, int in, int out)
      : StreamChannel(loop, STDIO_NAME, ChannelKind::kNetwork),
        in_(loop.Context(), in),
        out_(loop.Context(), out) {}
  ~StdioChannel() override { Close(); }

 protected:
  Descriptor& Reader() override { return in_; }
  Descriptor& Writer() override { return out_; }
  void CloseStreams() override {
    asio::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
  }
  void DropSystemInput() override {
    if (in_.is_open()) DrainDescriptor(in_.native_handle());
  }

 private:
  Descriptor in_;
  Descriptor out_;
};

std::unique_ptr<Channel> OpenStdio(AsioLoop& loop, std::string* error) {
  // Copies: closing the channel must not close the process's own descriptors 0 and 1.
  const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (in < 0 || out < 0) {
    *error = std::string("cannot use standard input and output: ") + std::strerror(errno);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return nullptr;
  }
  return std::make_unique<StdioChannel>(loop, in, out);
}

// Small frames go out at once: the link's timing is the protocol's, not Nagle's.
std::unique_ptr<Channel> MakeTcpChannel(AsioLoop& loop, asio::ip::tcp::socket socket,
                                        std::string name) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<TcpChannel>(loop, std::move(name), std::move(socket));
}

std::unique_ptr<Channel> OpenTcp(AsioLoop& loop, const Address& address, std::string* error) {
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(loop.Context());
  auto endpoints = resolver.resolve(address.host, std::to_string(address.port), ec);
  if (ec) {
    *error = "cannot resolve " + address.host + ": " + ec.message();
    return nullptr;
  }
  asio::ip::tcp::socket socket(loop.Context());
  asio::connect(socket, endpoints, ec);
  if (ec) {
    *error = "cannot connect to " + address.host + ":" + std::to_string(address.port) + ": " +
             ec.message();
    return nullptr;
  }
  return MakeTcpChannel(loop, std::move(socket), address.text);
}

std::unique_ptr<Channel> OpenSerial(AsioLoop& loop, const Address& address, std::string* error) {
  const std::string& device = address.device;
  const SerialSettings& serial = address.serial;
  asio::serial_port port(loop.Context());
  asio::error_code ec;
  port.open(device, ec);
  if (ec) {
    *error = "cannot open " + device + ": " + ec.message();
    return nullptr;
  }
  using Base = asio::serial_port_base;
  const Base::parity::type parity = serial.parity == Parity::kEven  ? Base::parity::even
                                    : serial.parity == Parity::kOdd ? Base::parity::odd
                                                                    : Base::parity::none;
  const Base::flow_control::type flow =
      serial.flow == FlowControl::kHardware   ? Base::flow_control::hardware
      : serial.flow == FlowControl::kSoftware ? Base::flow_control::software
                                              : Base::flow_control::none;
  port.set_option(Base::baud_rate(serial.baud), ec);
  if (!ec) port.set_option(Base::character_size(SERIAL_DATA_BITS), ec);
  if (!ec) port.set_option(Base::parity(parity), ec);
  if (!ec) {
    port.set_option(
        Base::stop_bits(serial.stopBits == 2 ? Base::stop_bits::two : Base::stop_bits::one), ec);
  }
  if (!ec) port.set_option(Base::flow_control(flow), ec);
  if (ec) {
    *error =
        "cannot set " + device + " to " + std::to_string(serial.baud) + " bit/s: " + ec.message();
    return nullptr;
  }
  return std::make_unique<SerialChannel>(loop, address.text, std::move(port), serial.baud);
}

std::unique_ptr<Channel> OpenExec(AsioLoop& loop, const Address& address, std::string* error) {
  const std::string& command = address.command;
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(toChild[0]);
    ::close(toChild[1]);
    return nullptr;
  }
  // A child that exits while we write must not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t child = ::fork();
  if (child < 0) {
    *error = std::string("cannot start ") + command + ": " + std::strerror(errno);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    return nullptr;
  }
  if (child == 0) {
    // The command is the user's own, run by the shell as ssh's ProxyCommand is.
    ::setpgid(0, 0);
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(SHELL, "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(EXEC_FAILED_STATUS);
  }
  ::setpgid(child, child);  // also here, so that the group exists before we may signal it
  ::close(toChild[0]);
  ::close(fromChild[1]);
  return std::make_unique<ExecChannel>(loop, address.text, child, fromChild[0], toChild[1]);
}

}  // namespace

std::unique_ptr<Channel> AdoptTcpSocket(AsioLoop& loop, asio::ip::tcp::socket socket) {
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  std::string name = std::string(PREFIX_TCP) + (ec ? std::string("?") : DescribeEndpoint(peer));
  return MakeTcpChannel(loop, std::move(socket), std::move(name));
}

std::unique_ptr<Channel> AdoptTcpSocket(AsioLoop& loop, asio::ip::tcp::socket socket,
                                        std::string name) {
  return MakeTcpChannel(loop, std::move(socket), std::move(name));
}

bool SetKeepalive(asio::ip::tcp::socket& socket, const Keepalive& keepalive, std::string* error) {
  const int fd = socket.native_handle();
  const int on = keepalive.idleS != 0 ? 1 : 0;
  const auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  const bool ok =
      set(SOL_SOCKET, SO_KEEPALIVE, on) &&
      (on == 0 || (set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepalive.idleS)) &&
                   set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepalive.intervalS)) &&
                   set(IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(keepalive.count))));
  if (!ok) *error = std::string("cannot set TCP keepalive: ") + std::strerror(errno);
  return ok;
}

std::string DescribeEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::unique_ptr<Channel> OpenChannel(AsioLoop& loop, const Address& address, std::string* error) {
  switch (address.kind) {
    case AddressKind::kTcp:
      return OpenTcp(loop, address, error);
    case AddressKind::kSerial:
      return OpenSerial(loop, address, error);
    case AddressKind::kExec:
      return OpenExec(loop, address, error);
    case AddressKind::kStdio:
      return OpenStdio(loop, error);
    case AddressKind::kTcpListen:
      break;
  }
  *error = "address " + address.text + " waits for connections; a channel needs one made";
  return nullptr;
}

std::unique_ptr<Channel> OpenChannel(AsioLoop& loop, const std::string& target,
                                     std::string* error) {
  Address address;
  if (!ParseAddress(target, AddressRole::kConnect, &address, error)) return nullptr;
  return OpenChannel(loop, address, error);
}

}  // namespace t7::runtime
