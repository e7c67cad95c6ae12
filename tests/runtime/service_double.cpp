// service_double.cpp: the tests' far end: frames, sockets, temporary folders and processes.
#include "service_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace t7::test {
namespace {

using Clock = std::chrono::steady_clock;

// Lets a test play the far end of a link, or run a child process and read its output. Reads and
// waits that take a limit turn it into one deadline, and their loops ask Remaining what is left,
// so several short polls still share that limit. It stops at 0, because poll takes a negative
// time-out as no limit. Bytes gather in a splitter or a string until a whole frame or line is
// there. While Process waits, Pump empties both output pipes, so the child does not block on a
// full one.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// ReadSome: what fd holds within timeoutMs; 0 at end of input or time-out, -1 on error.
ssize_t ReadSome(int fd, std::uint8_t* buffer, std::size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // A poll that fails, for instance when a signal interrupts it, also gives 0, so NextFrame checks
  // its deadline before giving up.
  if (::poll(&p, 1, timeoutMs) <= 0) return 0;
  const ssize_t got = ::read(fd, buffer, size);
  return got;
}

// ExpectWhole: a frame the far end takes must be whole by the kit's own CRC, as a service's
// receiver would check it.
void ExpectWhole(const Frame& frame) {
  EXPECT_TRUE(frame.crcGood) << "a frame of type " << int{frame.type} << " with a wrong CRC";
  EXPECT_TRUE(frame.endGood) << "a frame of type " << int{frame.type} << " without its end byte";
}

}  // namespace

Peer::~Peer() {
  Close();
}

void Peer::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing, such as the destructor's after an explicit one.
  fd_ = -1;
}

void Peer::Send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw std::runtime_error(std::string("test peer write: ") + std::strerror(errno));
    done += static_cast<std::size_t>(put);
  }
}

std::optional<Frame> Peer::NextFrame(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // One read can bring several frames, so those already buffered go first, even with a time-out
    // of 0.
    if (auto frame = splitter_.Next()) {
      ExpectWhole(*frame);
      return frame;
    }
    std::uint8_t buffer[4096];
    const int left = Remaining(deadline);
    if (left == 0) return std::nullopt;
    const ssize_t got = ReadSome(fd_, buffer, sizeof buffer, left);
    if (got <= 0) {
      if (Remaining(deadline) == 0 || got < 0) return std::nullopt;
      if (got == 0) {
        // A 0 before the deadline does not say why nothing came; a hang-up or error ends the wait,
        // anything else tries again.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return std::nullopt;
      }
      continue;
    }
    splitter_.Add(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<Frame> Peer::NextFrameOfType(std::uint8_t type, int timeoutMs) {
  // Skipped frames share this one deadline. They are still checked, but are gone for later calls.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (auto frame = NextFrame(Remaining(deadline))) {
    if (frame->type == type) return frame;
  }
  return std::nullopt;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname reads it back below.
  address.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 1) != 0) {
    throw std::runtime_error(std::string("test listener: ") + std::strerror(errno));
  }
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Accept(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool OpenRawPty(int* master, int* slave, std::string* slaveName) {
  // openpty is not told the buffer's size, so it must hold any path.
  char name[PATH_MAX];
  if (::openpty(master, slave, name, nullptr, nullptr) != 0) return false;
  termios raw{};
  ::tcgetattr(*master, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(*master, TCSANOW, &raw);
  *slaveName = name;
  return true;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "t7-runtime-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, which a destructor must
  // not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would hide the
  // end of input. The copies dup2 makes lack the flag and stay open in the child.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("test process: pipe failed");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    // execv takes args[0] as a path and does not search PATH. If it fails, the child exits with
    // 127.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);
}

Process::~Process() {
  // A negative status_ means the child is not reaped yet; after that its pid could belong to
  // another process.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::Write(const std::string& text) {
  if (in_ < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(in_, text.data() + done, text.size() - done);
    // SIGPIPE is ignored, so a child that closed its input shows as a failed write, and the rest
    // is dropped.
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

void Process::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Process::Pump(int timeoutMs) {
  pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // poll skips descriptors of -1; with both pipes closed it merely sleeps, which paces the loop in
  // Wait.
  if (::poll(p, 2, timeoutMs) <= 0) return false;
  bool any = false;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    // A pipe whose writer is gone may report only POLLHUP; the read then returns 0 and the pipe is
    // closed.
    if ((p[i].revents & (POLLIN | POLLHUP)) == 0 || p[i].fd < 0) continue;
    const ssize_t got = ::read(p[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
      any = true;
    } else {
      (i == 0 ? outFd_ : errFd_) = -1;
      ::close(p[i].fd);
    }
  }
  return any || outFd_ >= 0 || errFd_ >= 0;
}

std::optional<std::string> Process::ReadLine(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // outRead_ marks what was handed out, while out_ stays whole for Stdout. From "a\nb" the first
    // call returns "a" and moves outRead_ to 2; "b" waits for its newline.
    const auto newline = out_.find('\n', outRead_);
    if (newline != std::string::npos) {
      std::string line = out_.substr(outRead_, newline - outRead_);
      outRead_ = newline + 1;
      return line;
    }
    const int left = Remaining(deadline);
    if (left == 0 || (outFd_ < 0 && errFd_ < 0)) return std::nullopt;
    Pump(left);
  }
}

int Process::Wait(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (status_ < 0) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // Death by a signal becomes 128 plus its number, as in a shell: 137 for SIGKILL.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (Remaining(deadline) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // This call returns -1, but a later one returns the stored 137.
      status_ = 128 + SIGKILL;
      return -1;
    }
    // Short slices notice the exit of a silent child within about 20 ms.
    Pump(std::min(Remaining(deadline), 20));
  }
  // Collects output left in the pipes after the exit. A quiet 100 ms ends it, in case a grandchild
  // holds a pipe open.
  while ((outFd_ >= 0 || errFd_ >= 0) && Pump(Remaining(deadline) > 0 ? 100 : 0)) {
  }
  return status_;
}

std::vector<Frame> MemoryChannel::TakeFrames() {
  FrameSplitter splitter;
  splitter.Add(written.data(), written.size());
  // Also discards an incomplete frame at the end, as the splitter is local.
  written.clear();
  std::vector<Frame> frames;
  while (auto frame = splitter.Next()) {
    ExpectWhole(*frame);
    frames.push_back(*frame);
  }
  return frames;
}

bool Process::RunningAfter(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Remaining(deadline) > 0) {
    int raw = 0;
    if (status_ >= 0) return false;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // Kept for a later Wait, since a child can be reaped only once.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return false;
    }
    Pump(std::min(Remaining(deadline), 20));
  }
  return true;
}

void Process::Signal(int signal) {
  if (status_ < 0) ::kill(pid_, signal);
}

Bytes TestInitRecord() {
  constexpr std::size_t SIZE = 60;
  Bytes record(SIZE);
  // The bytes run from 0xA0 to 0xDB without repeating, so a shifted or overwritten one shows.
  for (std::size_t i = 0; i < SIZE; ++i) record[i] = static_cast<std::uint8_t>(0xA0 + i);
  return record;
}

}  // namespace t7::test
