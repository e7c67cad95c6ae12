// server.cpp: the threads of t7 serve, the hand-out of connections, the signals, the figures.
#include "server/server.h"

#include <algorithm>
#include <thread>

#include "runtime/tcp_listener.h"
#include "text/plural.h"

namespace t7::service {
namespace {

constexpr std::size_t DESCRIPTORS_PER_LINK = 1;     // the client's socket
// Added to the client's socket, so a link with a backend is reckoned at 3 descriptors and one
// without at 1.
constexpr std::size_t DESCRIPTORS_PER_BACKEND = 2;  // its socket, or its process's two pipes
// A thread's own: its loop's epoll, wake-up and timer descriptors, and its listener.
constexpr std::size_t DESCRIPTORS_PER_THREAD = 4;
// By default a thread per core, but no more threads than leave this many descriptors each: under
// a small descriptor limit the links are better served by fewer threads than refused.
constexpr std::size_t MIN_DESCRIPTORS_PER_THREAD = 1024;

// The figures of links, as the interval lines count them.
report::Tally TallyOf(const LinkTotals& totals) {
  report::Tally tally;
  tally.bytesSent = totals.bytesOut;
  tally.bytesReceived = totals.bytesIn;
  tally.blocksSent = totals.blocksOut;
  tally.blocksReceived = totals.blocksIn;
  tally.retransmissions = totals.framesRetransmitted;
  // Indexed by NAK code: NAKs sent and received under the same code become one figure, so 2 sent
  // and 3 received show as 5. The tally must have no more slots than the link totals.
  for (std::size_t r = 0; r < tally.naks.size(); ++r) {
    tally.naks[r] = totals.naksSent[r] + totals.naksReceived[r];
  }
  return tally;
}

}  // namespace

// ServeThreadCount: --threads, or one per core within the descriptor limit; a server of one link,
// or of one connection, needs one.
std::size_t ServeThreadCount(const ServeOptions& options, const runtime::Address& address,
                             std::size_t descriptorLimit) {
  if (address.kind != runtime::AddressKind::kTcpListen || options.once) return 1;
  // A count asked for is taken as it is, whatever the descriptor limit.
  if (options.threads != 0) return options.threads;
  // hardware_concurrency may return 0 when it cannot tell; at least 1 keeps the upper bound of the
  // clamp below from falling under its lower one.
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // With 16 cores, a limit of 4096 gives 4096 / 1024 = 4 threads; a limit of 1000 divides to 0 and
  // is raised to 1.
  return std::clamp<std::size_t>(descriptorLimit / MIN_DESCRIPTORS_PER_THREAD, 1, cores);
}

// Gathering: the figures of every thread, summed as they come in on the first thread's loop.
struct Server::Gathering {
  Gathering(std::size_t threads, Gathered then)
      : lags(threads), waiting(threads), done(std::move(then)) {}
  // Runs only on the first thread's loop, so the sum and the countdown need no lock. Threads may
  // answer in any order: the lag is stored by thread index, and the last answer calls done.
  void Take(std::size_t thread, const ThreadFigures& figures, std::uint64_t lag) {
    sum.Add(figures);
    lags[thread] = lag;
    if (--waiting == 0) done(sum, lags);
  }
  ThreadFigures sum;
  std::vector<std::uint64_t> lags;
  std::size_t waiting;
  Gathered done;
};

Server::Server(const ServeOptions& options, const ServiceSpec& choice,
               runtime::CaptureFile* capture, const BackendTarget* backend, std::size_t threads,
               std::size_t descriptorLimit)
    : options_(options),
      finished_(threads),
      interval_("serve", options.intervalSeconds, options.json) {
  // The first thread's descriptors are in the reserve; the others' come out of the links'.
  const std::size_t threadsOwn = (threads - 1) * DESCRIPTORS_PER_THREAD;
  // An explicit limit is used unchanged. Otherwise, with 4 threads and 4096 descriptors, 3 * 4 =
  // 12 are set aside and 4084 are left for links; the comparison keeps the unsigned subtraction
  // from wrapping when the limit is smaller than the share set aside.
  shared_.maxLinks = options.maxLinks != 0
                         ? options.maxLinks
                         : runtime::DefaultMaxLinks(
                               descriptorLimit > threadsOwn ? descriptorLimit - threadsOwn : 0,
                               DESCRIPTORS_PER_LINK + (backend ? DESCRIPTORS_PER_BACKEND : 0));
  shared_.memory.SetLimit(options.maxMemory != 0 ? options.maxMemory : DefaultMaxMemory());
  // Each thread keeps references to options, choice and shared_, so these must outlive the
  // threads. A lone thread has an empty name, which leaves it out of the connection lines.
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.push_back(
        std::make_unique<ServeThread>(threads > 1 ? "thread " + std::to_string(i) : std::string(),
                                      options, choice, capture, backend, shared_));
  }
  startedAt_ = First().loop().Now();
  if (interval_.PeriodMs() != 0) {
    intervalTimer_ = First().loop().StartTimer(interval_.PeriodMs(), true, [this] {
      Gather([this](const ThreadFigures& sum, const std::vector<std::uint64_t>&) {
        // Ended and open links are added together, so a link's traffic stays in the printed totals
        // after it ends.
        LinkTotals all = sum.metrics.endedTotals();
        all.Add(sum.live);
        interval_.Print(First().loop().Now() - startedAt_, TallyOf(all));
      });
    });
  }
}
Server::~Server() {
  First().loop().CancelTimer(intervalTimer_);
}

bool Server::Serve(const runtime::Address& address, std::string* error) {
  if (!First().Serve(address, error)) return false;
  SayServe("serving one link on " + address.text + ", service " + options_.service.front());
  return true;
}

bool Server::Listen(const asio::ip::tcp::endpoint& endpoint, const std::string& what,
                    std::string* error) {
  if (!First().Listen(endpoint, error)) return false;
  SayServe("listening on " + First().ListenAddress() + ", " + what + ", at most " +
           text::Plural(shared_.maxLinks, "link", "links") +
           (threads_.size() > 1 ? ", " + std::to_string(threads_.size()) + " threads" : ""));
  // A lone thread serves what it accepts; with several, the first only accepts for all and HandOut
  // chooses who serves.
  if (threads_.size() == 1) {
    First().StartAccepting();
  } else {
    First().StartHandingOut([this](asio::ip::tcp::socket socket) { HandOut(std::move(socket)); });
  }
  return true;
}

void Server::PublishMetrics(metrics::MetricsServer& endpoint) {
  endpoint_ = &endpoint;
  endpoint.SetReady(true);
  // To be done before Run starts the other threads, since it sets up a probe on each one's loop
  // from here.
  for (auto& thread : threads_) thread->ProbeLag();
  publisher_ = std::make_unique<MetricsPublisher>(
      First().loop(), endpoint, [this](const MetricsPublisher::Publish& publish) {
        // The text may be ready only after this callback has returned, once each thread has
        // answered, so publish is captured by copy.
        Gather([this, publish](const ThreadFigures& sum, const std::vector<std::uint64_t>& lags) {
          const MemoryFigures memory{shared_.memory.held(), shared_.memory.limit(),
                                     shared_.memory.linksHeld()};
          publish(sum.metrics.Render(sum.open, sum.live, lags, memory));
        });
      });
}

int Server::Run() {
  std::vector<std::thread> running;
  // Thread 0 gets no std::thread: its loop runs on the caller's, below.
  for (std::size_t i = 1; i < threads_.size(); ++i) {
    running.emplace_back([this, i] {
      threads_[i]->Run();
      // Set before the post: woken first, the first thread could find the flag still unset and go
      // back to waiting.
      finished_[i] = true;
      First().loop().Post([] {});  // the first thread looks again
    });
  }
  const int signal = runtime::RunServerWithSignals(
      First().loop(), [this](int number) { OnSignal(number); }, [this] { return AllFinished(); });
  // Once joined, the other threads' metrics and drain counts no longer change, so Summary and
  // LinksCut can read them directly.
  for (auto& thread : running) thread.join();
  return signal;
}

std::string Server::Summary() const {
  ServeMetrics all;
  for (const auto& thread : threads_) all.Add(thread->metrics());
  return all.Summary();
}
std::uint64_t Server::LinksCut() const {
  std::uint64_t cut = 0;
  for (const auto& thread : threads_) cut += thread->LinksCut();
  return cut;
}

void Server::OnSignal(int signal) {
  if (!stopping_) {
    stopping_ = true;
    if (endpoint_ != nullptr) endpoint_->SetReady(false);  // balancers send new links elsewhere
    SayServe("stopping: " + text::Plural(shared_.open, "link drains", "links drain") +
             " for up to " + std::to_string(options_.drain) +
             " s (SIGINT again ends them at once)");
  }
  // Every signal is passed on, not just the first: each thread decides by its own drain whether to
  // start it or, on a second SIGINT, to cut it short. The others get it through their loops
  // because their links belong to them alone.
  First().OnSignal(signal);
  for (std::size_t i = 1; i < threads_.size(); ++i) {
    ServeThread* thread = threads_[i].get();
    thread->loop().Post([thread, signal] { thread->OnSignal(signal); });
  }
}

void Server::HandOut(asio::ip::tcp::socket socket) {
  ServeThread* to = threads_[nextThread_].get();
  // Round robin, regardless of load: with 3 threads, connections go to 0, 1, 2, then 0 again.
  nextThread_ = (nextThread_ + 1) % threads_.size();
  if (to == &First()) {
    to->Adopt(std::move(socket));
    return;
  }
  asio::error_code ec;
  // Read while the socket is still open here; the receiving thread needs the protocol to assign
  // the descriptor to a socket of its own.
  const auto protocol = socket.local_endpoint(ec).protocol();
  // The socket is tied to the first thread's loop, so it is detached and only the bare descriptor
  // travels. From here on Adopt has to take it over or close it.
  const int descriptor = ec ? -1 : socket.release(ec);
  if (ec || descriptor < 0) {
    // Admission already counted this connection as open; without giving the place back, each loss
    // would lower the number of links the server can hold.
    shared_.Closed();
    SayServe("a connection was lost on its way to a thread: " + ec.message());
    return;
  }
  to->loop().Post([to, descriptor, protocol] { to->Adopt(descriptor, protocol); });
}

bool Server::AllFinished() {
  if (!First().Finished()) return false;
  for (std::size_t i = 1; i < threads_.size(); ++i) {
    // The other threads' maps may not be read from here, so their flags stand in for Finished().
    if (!finished_[i]) return false;
  }
  return true;
}

// Call on the first thread's loop. The shared Gathering lives until the last answer is in; done
// then runs on that loop, which with a single thread is before Gather returns.
void Server::Gather(Gathered done) {
  auto gathering = std::make_shared<Gathering>(threads_.size(), std::move(done));
  runtime::AsioLoop& first = First().loop();
  for (std::size_t i = 1; i < threads_.size(); ++i) {
    ServeThread* thread = threads_[i].get();
    thread->loop().Post([thread, i, gathering, &first] {
      // Taken on the thread's own loop, where its links cannot change meanwhile; the result is a
      // copy that can cross to the first thread.
      auto figures = std::make_shared<ThreadFigures>(thread->Figures());
      const std::uint64_t lag = thread->TakeLag();
      first.Post([i, gathering, figures, lag] { gathering->Take(i, *figures, lag); });
    });
  }
  gathering->Take(0, First().Figures(), First().TakeLag());
}

}  // namespace t7::service
