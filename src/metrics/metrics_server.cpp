// metrics_server.cpp: GET /metrics, /healthz and /readyz over Boost.Beast.
#include "metrics/metrics_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "metrics/exposition.h"
#include "runtime/accept_backoff.h"

namespace t7::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A scrape that takes longer than this is cut off, so a client that stalls holds nothing.
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
constexpr std::uint32_t REQUEST_BODY_LIMIT = 4096;  // a GET has none; anything larger is refused
constexpr char SERVER_NAME[] = "t7 serve";
constexpr char REPORT_PREFIX[] = "metrics: ";

// Board: the last published text, shared between the loop that writes it and the endpoint.
class Board {
 public:
  void Set(std::string text) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  // Returns a copy made under the lock, so a response still being written keeps its text when Set
  // replaces the original.
  std::string Get() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  // The flag is atomic and stands apart from the mutex, so a reader may see a new flag with an
  // older text.
  void SetReady(bool ready) { ready_ = ready; }
  bool Ready() const { return ready_; }

 private:
  std::atomic<bool> ready_{false};
  mutable std::mutex mutex_;
  std::string text_;
};

// The path is judged before the method: POST /other gets 404, POST /metrics gets 405. The whole
// target is compared, so /metrics?x=1 is also 404.
http::response<http::string_body> Answer(const http::request<http::string_body>& request,
                                         const Board& board) {
  http::response<http::string_body> response;
  response.version(request.version());
  // Must follow version(): how keep-alive is expressed in the Connection field depends on the HTTP
  // version.
  response.keep_alive(request.keep_alive());
  response.set(http::field::server, SERVER_NAME);
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  const bool health = request.target() == HEALTH_PATH;
  const bool readiness = request.target() == READY_PATH;
  if (request.target() != METRICS_PATH && !health && !readiness) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain");
    response.body() = "only " + std::string(METRICS_PATH) + ", " + HEALTH_PATH + " and " +
                      READY_PATH + " are served here\n";
  } else if (!get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
  } else if (health || readiness) {
    // Health ignores the board's flag, so a draining server still answers 200 on /healthz while
    // /readyz gives 503.
    const bool ok = health || board.Ready();
    response.result(ok ? http::status::ok : http::status::service_unavailable);
    response.set(http::field::content_type, "text/plain");
    response.body() = health ? "alive\n" : (ok ? "ready\n" : "draining\n");
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, CONTENT_TYPE);
    response.body() = board.Get();
  }
  response.prepare_payload();
  // prepare_payload has already set Content-Length from the full body, so HEAD announces the
  // length that GET would send. Clearing the body first would announce 0.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

// Session: one client connection; requests are answered in turn until it closes. onClosed is
// called as it goes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The board is kept by reference and must outlive the session.
  Session(tcp::socket socket, const Board& board, std::function<void()> onClosed)
      : stream_(std::move(socket)), board_(board), onClosed_(std::move(onClosed)) {}
  // Runs once the last pending handler lets go of the session, whatever ended it, so each count
  // added in Accept is taken back exactly once.
  ~Session() { onClosed_(); }

  // A parser serves one message only, so each request gets a new one, while buffer_ stays because
  // it may already hold the start of the next request. The deadline set here is not renewed in
  // Write: waiting for the request, reading it and sending the answer share the 10 seconds.
  void Read() {
    parser_.emplace();
    parser_->body_limit(REQUEST_BODY_LIMIT);
    stream_.expires_after(REQUEST_TIMEOUT);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // On an error, a timeout or a closed connection nothing new is started; the
                       // handler's self is then the last reference, and the session ends with it.
                       if (!ec) self->Write(self->parser_->release());
                     });
  }

 private:
  void Write(const http::request<http::string_body>& request) {
    // The request lives only for this call, but the response must last until the asynchronous
    // write completes, hence the member.
    response_ = Answer(request, board_);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (self->response_.keep_alive()) {
                          self->Read();
                        } else {
                          beast::error_code ignored;
                          // Tells the client that no more data follows. A failure makes no
                          // difference, since the session is released right after.
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        }
                      });
  }

  beast::tcp_stream stream_;
  const Board& board_;
  std::function<void()> onClosed_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

// Everything below runs on the endpoint's one thread. What the sessions use is declared before
// the context: sessions still pending when it goes are destroyed with it, and tell Closed.
struct MetricsServer::Impl {
  Board board;
  std::size_t maxConnections = DEFAULT_METRICS_CONNECTIONS;
  // Sessions alive now: raised in Accept, lowered in Closed.
  std::size_t open = 0;
  bool full = false;  // accepting stopped until a connection closes
  bool fullReported = false;
  bool stopped = false;
  runtime::AcceptBackoff backoff;
  ErrorHandler onError;
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  asio::steady_timer backoffTimer{context};
  std::thread thread;

  void Report(const std::string& text) {
    // An empty text means there is nothing to report, so callers can pass on the result of
    // backoff.Failed unchecked.
    if (onError && !text.empty()) onError(REPORT_PREFIX + text);
  }

  // Keeps at most one accept pending. The next call comes from the accept's own handler, from the
  // backoff timer, or from Closed when the limit had stopped it. With a limit of 16, the handler
  // of the 16th connection calls this again, finds open at 16 and starts nothing.
  void Accept() {
    if (open >= maxConnections) {
      full = true;
      if (!fullReported) {
        Report(std::to_string(open) + " connections open, the most allowed " +
               "(--metrics-connections): the next wait until one closes");
        // Not reset afterwards, so reaching the limit is reported once in the server's life.
        fullReported = true;
      }
      return;
    }
    acceptor.async_accept(
        asio::make_strand(context), [this](beast::error_code ec, tcp::socket socket) {
          if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
          if (ec) {
            Report(backoff.Failed(ec.value(), ec.message()));
            // A lasting failure, such as running out of descriptors, would otherwise repeat at
            // once and keep the thread busy. No accept is pending during the wait.
            backoffTimer.expires_after(std::chrono::milliseconds(runtime::ACCEPT_BACKOFF_MS));
            backoffTimer.async_wait([this](beast::error_code waited) {
              if (!waited && acceptor.is_open()) Accept();
            });
            return;
          }
          backoff.Accepted();
          // Counted before the session exists, because its destructor counts down. The handler
          // started by Read holds the session after this temporary pointer is gone.
          ++open;
          std::make_shared<Session>(std::move(socket), board, [this] { Closed(); })->Read();
          Accept();
        });
  }

  void Closed() {
    --open;
    // Accepting restarts only if the limit had stopped it; otherwise an accept or the backoff
    // timer is already pending, and a second chain would start.
    if (!full || stopped) return;
    full = false;
    Accept();
  }
};

MetricsServer::MetricsServer() : impl_(std::make_unique<Impl>()) {}

MetricsServer::~MetricsServer() {
  // The order matters: the thread must have ended before stopped, a plain bool, is written.
  // Destroying impl_ afterwards releases the remaining sessions, whose Closed calls must not start
  // an accept on an acceptor that is already gone.
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->stopped = true;
}

bool MetricsServer::Listen(const std::string& address, std::uint16_t port, std::string* error) {
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  const tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl_->acceptor;
  // Each step runs only if the ones before succeeded, so ec keeps the first failure for the
  // message. The address can be reused only if that option is set before bind.
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error =
        "cannot serve metrics on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  return true;
}

std::string MetricsServer::Address() const {
  beast::error_code ec;
  const auto bound = impl_->acceptor.local_endpoint(ec);
  if (ec) return "?";
  const auto ip = bound.address();
  // An IPv6 address is bracketed to set its colons apart from the port's, as in [::1]:9100.
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(bound.port());
}

void MetricsServer::Start(std::size_t maxConnections, ErrorHandler onError) {
  impl_->maxConnections = maxConnections;
  impl_->onError = std::move(onError);
  // The fields are set and the first accept is queued before the thread exists, so neither needs a
  // lock. The pending accept also gives run() work; with none it would return at once.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

void MetricsServer::Publish(std::string text) {
  impl_->board.Set(std::move(text));
}

void MetricsServer::SetReady(bool ready) {
  impl_->board.SetReady(ready);
}

}  // namespace t7::metrics
