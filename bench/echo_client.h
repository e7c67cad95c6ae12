// echo_client.h: one link of libt7 (through its C++ wrapper) on a TCP connection to an echo
// service on 127.0.0.1, sending numbered blocks of 1 to 117 bytes the way a caller of a given
// kind does and checking each echo once and in order. The bench of callers and the tests of
// the library against `t7 serve` both drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "t7/link.hpp"

namespace t7::bench {

// How the caller sends.
enum class CallerKind {
  kOutstanding,  // at most `outstanding` blocks sent and not echoed
  kUntilFull,    // every block at once until T7_ERR_FULL, again at T7_EVENT_SEND_ROOM
  kOnAcked,      // the first until T7_ERR_FULL, then the next from each acknowledgement
};

struct CallerOptions {
  CallerKind kind = CallerKind::kUntilFull;
  std::uint32_t outstanding = 16;
  std::uint64_t blocks = 10000;
  bool writeCounts = true;  // a non-blocking socket that takes what it can (T7_OPT_WRITE_COUNTS)
};

class EchoClient {
 public:
  EchoClient(int port, const CallerOptions& options);
  ~EchoClient();
  EchoClient(const EchoClient&) = delete;
  EchoClient& operator=(const EchoClient&) = delete;

  // Open: the link opened with a 64-byte INIT record; false without a connection.
  bool Open();
  // RunUntil: the loop (poll, feed, tick, send) until done() or the link stopped or timeoutMs
  // passed; done() was met.
  bool RunUntil(const std::function<bool()>& done, int timeoutMs);
  // SetLimit: the caller sends no more than this many blocks in all (until raised again);
  // Resume: it sends what it may now, as when the link came up.
  void SetLimit(std::uint64_t limit) { limit_ = limit; }
  void Resume() { SendMore(); }

  t7::Link& link() { return link_; }
  bool Saw(int event) const;
  bool AllEchoed() const { return echoed_ == options_.blocks; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t echoed() const { return echoed_; }
  std::uint64_t duplicates() const { return duplicates_; }
  std::uint64_t outOfOrder() const { return outOfOrder_; }
  std::uint64_t acked() const { return acked_; }
  const std::string& stopText() const { return stopText_; }
  // Latencies of the echoes, send to echo, in ms.
  const std::vector<double>& latenciesMs() const { return latenciesMs_; }

 private:
  int Write(const std::uint8_t* bytes, std::size_t length);
  void OnBlock(const std::uint8_t* data, std::size_t length);
  bool SendOne();
  void SendMore();
  void Flush();
  void ReadAll();

  CallerOptions options_;
  int port_;
  int fd_ = -1;
  std::uint64_t limit_;
  t7::Link link_;
  std::vector<int> events_;
  std::string stopText_;
  std::vector<std::uint8_t> out_;  // bytes taken for a socket that would block (no counts)
  bool wantWrite_ = false;
  bool full_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t echoed_ = 0;
  std::uint64_t duplicates_ = 0;
  std::uint64_t outOfOrder_ = 0;
  std::uint64_t acked_ = 0;
  std::vector<std::uint64_t> sentAtNs_;
  std::vector<double> latenciesMs_;
};

// Percentile: the p-th (0 to 1) of values, by nearest rank; 0 for none.
double Percentile(std::vector<double> values, double p);

}  // namespace t7::bench
