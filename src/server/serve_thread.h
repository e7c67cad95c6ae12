// serve_thread.h: one thread of `t7 serve`: its event loop and the links handed to it, each with
// its service engine (and backend), all its own for their lives, so that nothing of a link is
// touched by another thread. The first thread also holds the listener. What the threads share is
// in ServeShared; their figures are summed when a report is made.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics_server.h"
#include "runtime/address.h"
#include "runtime/asio_loop.h"
#include "runtime/capture_file.h"
#include "runtime/channel.h"
#include "runtime/tcp_listener.h"
#include "server/backend_link.h"
#include "server/metrics_publisher.h"
#include "server/proxy_handshake.h"
#include "server/serve_drain.h"
#include "server/serve_memory.h"
#include "server/serve_metrics.h"
#include "server/serve_options.h"
#include "server/service_connection.h"
#include "service/services.h"

namespace t7::service {

// SayServe: a line of t7 serve on standard error (one write, so threads' lines do not mix), every
// byte outside printable ASCII escaped (text::EscapeForLog).
void SayServe(const std::string& text);

// ServeShared: what every thread of one server uses: connection numbers, and the links open
// in all, against --max-links. Atomic: any thread's listener and links change them.
struct ServeShared {
  std::atomic<std::uint64_t> nextId{1};
  std::atomic<std::size_t> open{0};
  std::size_t maxLinks = 0;
  MemoryAccount memory;  // bytes held for clients, against --max-memory

  // TryOpen: counts one more link unless maxLinks are open already.
  bool TryOpen();
  void Closed() { open.fetch_sub(1); }
};

// ThreadFigures: a thread's figures at one moment, or several threads' summed.
struct ThreadFigures {
  ServeMetrics metrics;  // accepted, refused, ended, the ended links' totals
  LinkTotals live;       // the open links' counters
  std::size_t open = 0;  // links past their INIT (connections awaiting one are not)
  void Add(const ThreadFigures& other);
};

class ServeThread {
 public:
  // name: "" alone, "thread 1" and so on among several (it ends each connection's first line).
  ServeThread(std::string name, const ServeOptions& options, const ServiceSpec& choice,
              runtime::CaptureFile* capture, const BackendTarget* backend, ServeShared& shared);
  ~ServeThread();
  ServeThread(const ServeThread&) = delete;
  ServeThread& operator=(const ServeThread&) = delete;

  runtime::AsioLoop& loop() { return loop_; }

  // Before the thread runs (from the thread that makes the server):
  // Serve: one link on a channel of its own (stdio, a serial line); the thread ends with it.
  bool Serve(const runtime::Address& address, std::string* error);
  // Listen: bound and listening on endpoint.
  bool Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error);
  std::string ListenAddress() const { return listener_.Address(); }
  // StartAccepting: connections are taken from now on, and served here.
  void StartAccepting();
  // StartHandingOut: connections are taken from now on, and each goes to handOut (which gives
  // it to a thread, on that thread's loop, by Adopt).
  void StartHandingOut(runtime::TcpListener::SocketHandler handOut);
  // ProbeLag: the loop's lag is measured for the metrics.
  void ProbeLag();

  // On the thread's own loop:
  // OnSignal: the first SIGTERM or SIGINT stops accepting and drains the links; a second SIGINT
  // ends them at once.
  void OnSignal(int signal);
  // LinksCut: links that the stop ended before they had drained.
  std::uint64_t LinksCut() const { return drain_.cut(); }
  // Adopt: a connection accepted by the first thread, the socket's descriptor released from
  // that thread's loop, to serve here.
  void Adopt(int descriptor, const asio::ip::tcp::endpoint::protocol_type& protocol);
  void Adopt(asio::ip::tcp::socket socket);
  // Figures: this thread's figures now; starts a new period of the loop's lag.
  ThreadFigures Figures();
  std::uint64_t TakeLag() { return metrics_.TakeLag(); }
  bool Finished() const;
  // Run: the loop until the thread has finished (its links ended after a stop).
  void Run();

  // After the thread has ended (or from its own loop):
  const ServeMetrics& metrics() const { return metrics_; }

 private:
  struct Connection {
    std::unique_ptr<runtime::Channel> channel;
    std::unique_ptr<ServiceConnection> service;
    std::uint64_t openedAt = 0;
  };

  void Open(std::unique_ptr<runtime::Channel> channel, const std::string& via = "");
  // Handshake: the connection's PROXY header first; then its link opens under the client's name.
  void Handshake(asio::ip::tcp::socket socket);
  void Ended(std::uint64_t id, const std::string& reason);
  void Report(std::uint64_t id, const std::string& name, const Connection& connection,
              const std::string& reason);
  void ReportJson(std::uint64_t id, const Connection& connection, const std::string& reason);
  std::unique_ptr<ServiceApp> MakeApp(std::uint64_t id, const std::string& client);
  // Find: the link of connection id, none once it has gone.
  ServiceConnection* Find(std::uint64_t id);

  std::string name_;
  const ServeOptions& options_;
  const ServiceSpec& choice_;
  runtime::CaptureFile* capture_;  // every connection an interface of its own, when set
  ServeShared& shared_;
  runtime::AsioLoop loop_;  // first made, last gone: everything below runs on it
  std::unique_ptr<BackendLinks> backends_;
  ServeMetrics metrics_;
  std::unique_ptr<LagProbe> lagProbe_;
  ServeDrain drain_;
  runtime::TcpListener listener_;
  std::map<std::uint64_t, Connection> connections_;
  // Connections still reading their PROXY header (--proxy-protocol), and those refused.
  std::map<std::uint64_t, std::unique_ptr<ProxyHandshake>> handshakes_;
  std::uint64_t nextHandshake_ = 0;
  std::uint64_t handshakesRefused_ = 0;
  bool stopping_ = false;
  bool single_ = false;
  std::unique_ptr<MemoryGuard> memoryGuard_;
};

}  // namespace t7::service
