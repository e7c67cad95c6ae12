// service_double.h: what the tests need to play the far-end service: the frame kit's frames and
// splitter, and small socket and process helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "frame_kit.h"
#include "link/constants.h"
#include "runtime/channel.h"

namespace t7::test {

using kit::Bytes;

// Frames come from the tests' frame kit, built and split apart from the engine's codec.
using kit::ByWhat;
using kit::CaseName;
using kit::DataPayload;
using kit::Frame;
using kit::FrameSplitter;
using kit::ModuleFrame;
using kit::ServiceFrame;

// A descriptor that reads with a deadline: the test's side of a socket, pipe or pty master.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int fd() const { return fd_; }
  void Send(const Bytes& bytes);
  // NextFrame: the next whole frame within timeoutMs, or nullopt.
  std::optional<Frame> NextFrame(int timeoutMs);
  // NextFrameOfType: skips other frames.
  std::optional<Frame> NextFrameOfType(std::uint8_t type, int timeoutMs);
  void Close();

 private:
  int fd_;
  FrameSplitter splitter_;
};

// A TCP listener on 127.0.0.1 with a port the system chose.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string Target() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  // Accept: one connection within timeoutMs; -1 when none came.
  int Accept(int timeoutMs);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// OpenRawPty: a pty pair with the master in raw mode, so that the test sees the bytes on the
// line unchanged; the caller owns both descriptors. False when none can be had.
bool OpenRawPty(int* master, int* slave, std::string* slaveName);

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with pipes on its standard input, output and error; killed and reaped at
// the end of the test if it has not exited.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  void Write(const std::string& text);
  void CloseInput();
  // ReadLine: one line of standard output (without its newline) within timeoutMs.
  std::optional<std::string> ReadLine(int timeoutMs);
  // Wait: the exit status within timeoutMs (killed, and -1, when it takes longer). Reads the
  // rest of standard output and error meanwhile.
  int Wait(int timeoutMs);
  // RunningAfter: still running after ms (output is read meanwhile).
  bool RunningAfter(int ms);
  void Signal(int signal);
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  bool Pump(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t outRead_ = 0;
  int status_ = -1;
};

// MemoryChannel: a channel whose far end is the test itself, for the runtime on a SimulatedLoop.
class MemoryChannel final : public runtime::Channel {
 public:
  MemoryChannel(runtime::EventLoop& loop, runtime::ChannelKind kind, std::uint32_t speed = 0)
      : Channel(loop), kind_(kind), speed_(speed) {}
  void Start() override { started = true; }
  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    if (!IsOpen() || refuseWrites) return false;
    written.insert(written.end(), bytes, bytes + count);
    if (holdWrites) waiting += count;
    return true;
  }
  std::size_t BytesWaiting() const override { return waiting; }
  void Close() override { closed = true; }
  bool IsOpen() const override { return !closed && !Ended(); }
  runtime::ChannelKind Kind() const override { return kind_; }
  std::uint32_t LineSpeed() const override { return speed_; }
  std::string Name() const override { return "memory"; }
  // What the far end sends, and its end.
  void Receive(const Bytes& bytes) { Deliver(bytes.data(), bytes.size()); }
  void End(const std::string& text) { ReportEnd(text); }
  // Frames written so far, taken out of written.
  std::vector<Frame> TakeFrames();

  Bytes written;
  bool holdWrites = false;    // written bytes count as waiting unwritten
  bool refuseWrites = false;  // the system takes no more: Write fails, the channel stays open
  std::size_t waiting = 0;
  bool started = false;
  bool closed = false;

 private:
  runtime::ChannelKind kind_;
  std::uint32_t speed_;
};

// The INIT record the tests store: 60 bytes, a recognisable pattern.
Bytes TestInitRecord();

}  // namespace t7::test
