// line_proxy.h: the line between TCP clients and a target (`t7 line`): each accepted connection
// is joined to a new connection to the target through a line simulator of its own (LineJoint).
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "line/line_joint.h"
#include "line/line_sim.h"
#include "runtime/asio_loop.h"
#include "runtime/capture_file.h"
#include "runtime/tcp_listener.h"

namespace t7::line {

struct LineProxyOptions {
  std::string target;        // where each connection is carried to (the address grammar's)
  LineConfig line;           // the damage each direction of each connection takes
  std::string damageText;    // that damage in words, for the listening line
  std::size_t maxLinks = 0;  // connections at once; 0: what the descriptor limit allows
  bool once = false;         // carry one connection, then finish
  bool json = false;         // a JSON object per connection as it ends, on standard output
};

class LineProxy {
 public:
  // capture: both sides of every connection are tapped into it, when set.
  LineProxy(runtime::AsioLoop& loop, LineProxyOptions options, runtime::CaptureFile* capture);
  LineProxy(const LineProxy&) = delete;
  LineProxy& operator=(const LineProxy&) = delete;

  // Listen: bound and accepting on endpoint; false with the reason in *error.
  bool Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error);
  // Shutdown: stops accepting and ends every connection, each with its figures.
  void Shutdown();
  bool Finished() const { return stopping_ && joints_.empty(); }
  std::uint64_t Carried() const { return nextId_ - 1; }

 private:
  void Open(std::unique_ptr<runtime::Channel> client);

  runtime::AsioLoop& loop_;
  LineProxyOptions options_;
  runtime::TcpListener listener_;
  std::map<std::uint64_t, std::unique_ptr<LineJoint>> joints_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  runtime::CaptureFile* capture_;
  std::size_t maxLinks_;
};

}  // namespace t7::line
