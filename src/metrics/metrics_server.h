// metrics_server.h: the HTTP endpoint of `t7 serve --metrics`: GET /metrics answers with the
// text last published; GET /healthz answers 200 while the process runs, and GET /readyz 200
// while the server accepts links and 503 once it does not (a drain has begun), for a load
// balancer's health checks. HTTP is Boost.Beast's, on a Boost.Asio io_context of its own thread:
// the rest of the program runs on standalone Asio, whose io_context Beast cannot use. The service's
// loop publishes a fresh text now and then; the endpoint's thread only reads it, under a lock,
// so the loop's counters are never read from another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace t7::metrics {

inline constexpr char METRICS_PATH[] = "/metrics";
// Connections the endpoint holds at once by default: a scraper or two need one each, and every
// one takes a descriptor that the links may need.
inline constexpr std::size_t DEFAULT_METRICS_CONNECTIONS = 16;
inline constexpr char HEALTH_PATH[] = "/healthz";
inline constexpr char READY_PATH[] = "/readyz";

class MetricsServer {
 public:
  MetricsServer();
  // Stops the thread; requests in progress are dropped.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listen: bound and listening on address:port (port 0: the system chooses). False with
  // "cannot serve metrics on ADDRESS:PORT: why" in *error.
  bool Listen(const std::string& address, std::uint16_t port, std::string* error);
  // Address: "127.0.0.1:9100", with the port actually bound.
  std::string Address() const;
  // A one-line report of a failed accept, or of connections made to wait; called on the
  // endpoint's thread.
  using ErrorHandler = std::function<void(const std::string& text)>;
  // Start: answers requests on a thread of its own until destroyed. While maxConnections are
  // open, further ones wait in the listen queue (no descriptor of ours); after a failed accept
  // the endpoint backs off as the link listener does (runtime::AcceptBackoff).
  void Start(std::size_t maxConnections = DEFAULT_METRICS_CONNECTIONS, ErrorHandler onError = {});
  // Publish: the text that requests get from now on. Safe from any thread.
  void Publish(std::string text);
  // SetReady: what /readyz answers from now on (not ready until set). Safe from any thread.
  void SetReady(bool ready);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace t7::metrics
