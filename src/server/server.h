// server.h: the server of `t7 serve`: its threads (serve_thread.h), the hand-out of accepted
// connections among them, the signals that stop it, the interval lines and the metrics of all of
// them summed. The CLI reads the options and makes one; nothing here parses a command line.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics_server.h"
#include "report/json_report.h"
#include "runtime/address.h"
#include "runtime/capture_file.h"
#include "server/backend_link.h"
#include "server/metrics_publisher.h"
#include "server/serve_thread.h"
#include "service/services.h"

namespace t7::service {

// ServeThreadCount: --threads, or one per core within the descriptor limit; a server of one
// link, or of one connection, needs one.
std::size_t ServeThreadCount(const ServeOptions& options, const runtime::Address& address,
                             std::size_t descriptorLimit);

// Server: the threads of t7 serve. The first runs on the calling thread and also takes the
// signals, the interval lines and the metrics; the others run their loops on threads of their
// own. A thread's links stay on it; what the first needs of the others it asks by posting to
// their loops, and they answer by posting back.
class Server {
 public:
  Server(const ServeOptions& options, const ServiceSpec& choice, runtime::CaptureFile* capture,
         const BackendTarget* backend, std::size_t threads, std::size_t descriptorLimit);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve: one link on a channel of its own (stdio, a serial line).
  bool Serve(const runtime::Address& address, std::string* error);
  // Listen: the first thread accepts; with several, it hands each connection to the next
  // thread in turn (itself included), in the order they came.
  bool Listen(const asio::ip::tcp::endpoint& endpoint, const std::string& what, std::string* error);
  // PublishMetrics: the metrics of every thread, summed, go to endpoint from now on.
  void PublishMetrics(metrics::MetricsServer& endpoint);
  // Run: every thread until all have finished after a stop; the first signal's number, or 0.
  int Run();

  // After Run:
  std::string Summary() const;
  std::uint64_t Served() const { return shared_.nextId - 1; }
  std::uint64_t LinksCut() const;

 private:
  struct Gathering;
  using Gathered =
      std::function<void(const ThreadFigures& sum, const std::vector<std::uint64_t>& lags)>;

  ServeThread& First() { return *threads_.front(); }
  void OnSignal(int signal);
  // HandOut: the socket leaves the first thread's loop and joins the next thread's.
  void HandOut(asio::ip::tcp::socket socket);
  bool AllFinished();
  // Gather: done, on the first thread's loop, with the figures of every thread. A thread that
  // has already ended does not answer (only while the server stops).
  void Gather(Gathered done);

  const ServeOptions& options_;
  ServeShared shared_;
  std::vector<std::unique_ptr<ServeThread>> threads_;
  std::vector<std::atomic<bool>> finished_;  // set by each thread but the first as it ends
  std::size_t nextThread_ = 0;               // the thread of the next connection
  bool stopping_ = false;
  report::IntervalReport interval_;
  std::uint64_t startedAt_ = 0;
  runtime::TimerId intervalTimer_ = runtime::NO_TIMER;
  std::unique_ptr<MetricsPublisher> publisher_;
  metrics::MetricsServer* endpoint_ = nullptr;  // its /readyz follows the drain
};

}  // namespace t7::service
