// accept_backoff.h: what every listener of t7 does when an accept fails (header-only, free of
// any event loop, so that the link listener on Asio and the metrics endpoint on Boost.Asio
// share it). A full descriptor table stays full for a moment, and the waiting connection would
// wake the listener again at once: it waits ACCEPT_BACKOFF_MS before it accepts again, and
// reports the first error of each kind since its last accepted connection.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace t7::runtime {

inline constexpr std::uint64_t ACCEPT_BACKOFF_MS = 100;

class AcceptBackoff {
 public:
  // Failed: an accept failed with error (its value); the line to report, or "" when an error of
  // this kind has been reported since the last accepted connection.
  std::string Failed(int error, const std::string& message) {
    if (!reported_.insert(error).second) return {};
    return "accept failed: " + message + " (accepting again every " +
           std::to_string(ACCEPT_BACKOFF_MS) + " ms until it succeeds)";
  }
  // Accepted: a connection came; errors are worth reporting again.
  void Accepted() { reported_.clear(); }

 private:
  std::set<int> reported_;  // error values reported since the last accepted connection
};

}  // namespace t7::runtime
