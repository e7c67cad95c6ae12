// serve_options.h: what `t7 serve` is asked to do, as its server takes it (the CLI fills it from
// the command line), with the defaults of its options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metrics_server.h"
#include "runtime/tcp_channel.h"
#include "server/service_connection.h"

namespace t7::service {

inline constexpr char DEFAULT_LISTEN[] = "127.0.0.1:5190";
inline constexpr std::uint64_t DEFAULT_SILENT_LIMIT_S = 60;
inline constexpr std::uint64_t DEFAULT_DRAIN_S = 10;
// An idle link sends nothing; a peer gone without a word is found by TCP keepalive: silent this
// long, then a probe at each interval, given up after this many unanswered (about 2 minutes).
inline constexpr std::uint32_t DEFAULT_KEEPALIVE_IDLE_S = 60;
inline constexpr std::uint32_t DEFAULT_KEEPALIVE_INTERVAL_S = 10;
inline constexpr std::uint32_t DEFAULT_KEEPALIVE_COUNT = 6;

struct ServeOptions {
  std::string listen = DEFAULT_LISTEN;
  std::vector<std::string> service = {"echo"};
  std::string backend;  // "" : the built-in service
  std::string metrics;  // HOST:PORT of the metrics endpoint ("" none)
  std::size_t metricsConnections = metrics::DEFAULT_METRICS_CONNECTIONS;  // open at once
  std::string banner;
  std::uint64_t hangupAfter = 0;
  std::uint64_t silentLimit = DEFAULT_SILENT_LIMIT_S;
  std::uint64_t idleProbe = 0;  // seconds between heartbeats on an idle link; 0: none
  runtime::Keepalive keepalive{DEFAULT_KEEPALIVE_IDLE_S, DEFAULT_KEEPALIVE_INTERVAL_S,
                               DEFAULT_KEEPALIVE_COUNT};
  std::uint64_t drain = DEFAULT_DRAIN_S;
  bool once = false;
  bool verbose = false;
  bool json = false;
  double intervalSeconds = 0;
  std::string capturePath;
  std::size_t linkBytes = DEFAULT_LINK_BYTES;
  std::uint64_t maxMemory = 0;  // 0: DefaultMaxMemory()
  std::size_t maxLinks = 0;     // 0: what the descriptor limit allows
  std::size_t threads = 0;      // 0: one per core
  bool proxyProtocol = false;   // each connection starts with a load balancer's PROXY header
  bool clientRecord = false;    // a backend gets a Client record (the client's name) before Up
};

}  // namespace t7::service
