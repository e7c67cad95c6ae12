// paths_bench.cpp: the link's receive and send paths beside their floor, the CRC-16 of the bytes
// they carry, all measured in one run.
//
// The host here answers every call at the cost of a function call: no trace, no log formatting,
// no message bus. It counts what the figures need (TaggedAlloc calls, deliveries, frames written)
// and nothing more, so that what is timed is the module.
//
// Figures, each as a Google Benchmark counter:
//   MB/s          stream bytes (receive) or frame bytes written (send) per second, 10^6 bytes
//   frames/s      frames received or sent per second
//   floor         the same bytes per second as a ratio to FrameCrc over the same stream, timed
//                 beside the figure (a floor pass after every pass over the stream)
//   allocs/frame  TaggedAlloc calls per frame received or sent
//   extra/byte    TaggedAlloc calls beyond one per DATA frame, per byte
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/link.h"
#include "median_rows.h"

namespace {

using t7::HostWord;

// The stream: whole frames filling at most 1 MiB. Their count is a multiple of the sequence
// cycle (16 to 127), so that a stream replayed keeps DATA frames in sequence, and so of ACK_EVERY.
constexpr std::size_t STREAM_BUDGET = 1u << 20;
using t7::SEQ_CYCLE;
static_assert(SEQ_CYCLE % t7::ACK_EVERY == 0, "a replayed stream forces whole ACK counts");

// The largest body a received frame may have, and the largest block the module sends.
constexpr std::uint16_t LONGEST_PAYLOAD = t7::MAX_LENGTH_FIELD - t7::MIN_LENGTH_FIELD;
constexpr std::uint16_t BLOCK_PAYLOAD = t7::MAX_DATA_PAYLOAD;

// Chunk sizes that OnCommData is fed. A call counts the low 16 bits of its length, so the
// whole stream goes in the largest chunks a call takes.
constexpr std::uint32_t SMALL_CHUNK = 64;
constexpr std::uint32_t MEDIUM_CHUNK = 1024;
constexpr std::uint32_t LARGEST_CHUNK = t7::LOW16_MASK;
constexpr std::array<std::uint32_t, 3> CHUNKS = {SMALL_CHUNK, MEDIUM_CHUNK, LARGEST_CHUNK};

struct StreamKind {
  const char* name;
  std::uint8_t type;
  std::uint16_t payload;
};
constexpr std::array<StreamKind, 4> STREAM_KINDS = {{
    {"ignored/1015", t7::FRAME_IGNORED, LONGEST_PAYLOAD},
    {"ignored/119", t7::FRAME_IGNORED, BLOCK_PAYLOAD},
    {"data/1015", t7::FRAME_DATA, LONGEST_PAYLOAD},
    {"data/119", t7::FRAME_DATA, BLOCK_PAYLOAD},
}};
// The send path's floor: the stream whose frames are as long as the ones it writes.
constexpr std::size_t SEND_FLOOR_STREAM = 3;

// What the service puts in its frames. It sends no DATA in the send benchmark, so its transmit
// number stays where both sides start; the module sends nothing that the service accepts.
constexpr std::uint8_t SERVICE_TX_SEQ = t7::SEQ_INITIAL;
constexpr std::uint8_t SERVICE_RX_SEQ = t7::SEQ_INITIAL;
constexpr std::uint16_t TOKEN = 0x0203;
constexpr std::uint32_t FILL_SEED = 0x2545F491u;
constexpr std::uint32_t FILL_MULTIPLIER = 1664525u;  // a plain LCG: varied, reproducible bytes
constexpr std::uint32_t FILL_INCREMENT = 1013904223u;
constexpr int FILL_SHIFT = 24;

// The host's answers that the engine relies on.
constexpr std::uint32_t COMM_HANDLE = 1;
constexpr std::uint32_t INIT_RECORD_BYTES = 64;
constexpr std::uint32_t WRITE_TAKEN = 1;

constexpr double BYTES_PER_MB = 1e6;
constexpr double NANOS_PER_SECOND = 1e9;
constexpr std::size_t TYPE_CODES = 256;

// Targets, as ratios to the floor, checked in the summary.
struct Target {
  const char* benchmark;
  double minRatio;
};
constexpr std::array<Target, 7> TARGETS = {{
    {"receive/ignored/1015/chunk:1024", 0.9},
    {"receive/ignored/1015/chunk:65535", 0.9},
    {"receive/ignored/119/chunk:1024", 0.9},
    {"receive/ignored/119/chunk:65535", 0.9},
    {"receive/data/1015/chunk:64", 0.7},
    {"receive/data/1015/chunk:1024", 0.7},
    {"receive/data/1015/chunk:65535", 0.7},
}};

// ---- the host ----------------------------------------------------------------------------

class BenchHost final : public t7::HostServices {
 public:
  std::uint64_t allocs = 0;
  std::uint64_t frees = 0;
  std::uint64_t deliveries = 0;
  std::uint64_t deliveredBytes = 0;
  std::uint64_t writtenBytes = 0;
  std::uint64_t framesReceived = 0;                       // frames that dispatch logged as received
  std::array<std::uint64_t, TYPE_CODES> writtenByType{};  // by the type byte as sent
  std::uint8_t lastDataSeq = 0;

  void ClearCounts() {
    allocs = frees = deliveries = deliveredBytes = writtenBytes = framesReceived = 0;
    writtenByType.fill(0);
  }
  std::uint64_t Written(std::uint8_t type) const { return writtenByType[type | t7::DIRECTION_BIT]; }

  std::int32_t RegisterHandler(std::uint32_t, std::uint32_t, t7::ToolHandler, HostWord,
                               HostWord) override {
    return 1;
  }
  std::int32_t UnregisterHandler(std::uint32_t, std::uint32_t, t7::ToolHandler) override {
    return 1;
  }
  std::int32_t SendToolMessage(std::uint32_t cls, std::uint32_t dest, std::uint32_t msg,
                               std::int32_t*, std::uint32_t, const HostWord* args) override {
    if (cls == t7::CLASS_TOKEN) {
      ++deliveries;
      deliveredBytes += args[1];
      return 0;
    }
    if (dest == t7::ID_COMM && msg == t7::MSG_COMM_HANDLE) return COMM_HANDLE;
    return 0;
  }
  std::int32_t PostToolMessage(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                               const HostWord*) override {
    return 1;
  }
  void SetCommDataCallback(t7::CommDataCallback) override {}
  void SetFatalErrorCallback(t7::FatalErrorCallback) override {}
  std::uint32_t Write_Comm(std::uint32_t, const std::uint8_t* bytes, std::uint32_t count) override {
    writtenBytes += count;
    const std::uint8_t type = bytes[t7::OFFSET_TYPE];
    ++writtenByType[type];
    if (type == (t7::FRAME_DATA | t7::DIRECTION_BIT)) lastDataSeq = bytes[t7::OFFSET_SEQ];
    return WRITE_TAKEN;
  }
  void Flush_Comm(std::uint32_t, std::uint32_t) override {}
  std::uint32_t CreateTimerEvent(std::uint32_t, std::uint32_t, HostWord,
                                 t7::TimerCallback) override {
    return ++timers_;
  }
  void DeleteTimerEvent(std::uint32_t) override {}
  void* IDB_Get(std::uint32_t, std::uint32_t, void* buffer, std::uint32_t* lengthCell,
                std::uint32_t) override {
    std::fill_n(static_cast<std::uint8_t*>(buffer), INIT_RECORD_BYTES, std::uint8_t{0});
    *lengthCell = INIT_RECORD_BYTES;
    return buffer;
  }
  void* TaggedAlloc(const char*, std::uint32_t size, std::uint32_t) override {
    ++allocs;
    return std::malloc(size);
  }
  std::int32_t TaggedFree(const char*, void* block) override {
    ++frees;
    std::free(block);
    return 1;
  }
  void DiagString(std::uint32_t, const char*) override {}
  void DiagEvent(std::uint32_t code, const void*, std::uint32_t) override {
    if (code == t7::DIAG_FRAME_RECEIVED) ++framesReceived;
  }
  void DiagDetail(std::uint32_t code, const void*, std::uint32_t, const void*,
                  std::uint32_t) override {
    if (code == t7::DIAG_FRAME_RECEIVED) ++framesReceived;
  }
  void DiagFormat(std::uint32_t, std::uint32_t, const char*, std::uint32_t,
                  const HostWord*) override {}
  std::uint32_t GetTickCount() override { return 0; }

 private:
  std::uint32_t timers_ = 0;
};

// ---- the engine, with plain functions for its callbacks ------------------------------------

t7::Engine* g_engine = nullptr;

std::int32_t OnCommDataEntry(const std::uint8_t* bytes, std::uint32_t count) {
  return g_engine->OnCommData(bytes, count);
}
std::int32_t OnFatalErrorEntry(HostWord, const char* text) {
  return g_engine->OnFatalError(text);
}
void OnTickEntry(HostWord first, HostWord second) {
  g_engine->OnTick(first, second);
}
void OnFrameTimerEntry(HostWord, HostWord) {
  g_engine->OnFrameTimer();
}
constexpr t7::EngineCallbacks CALLBACKS = {OnCommDataEntry, OnFatalErrorEntry, OnTickEntry,
                                           OnFrameTimerEntry};

std::uint64_t g_acked = 0;
std::int32_t OnSentBlock() {
  return 0;
}
std::int32_t OnAckedBlock() {
  ++g_acked;
  return 0;
}

// A frame as the service sends it: like one of ours, with the direction bit clear.
std::vector<std::uint8_t> ServiceFrame(std::uint8_t type, std::uint8_t seq, std::uint8_t ack,
                                       const std::uint8_t* payload, std::uint16_t n) {
  std::vector<std::uint8_t> frame(n + t7::FRAME_OVERHEAD);
  t7::BuildFrame(frame.data(), type, seq, ack, payload, n);
  frame[t7::OFFSET_TYPE] = type;
  t7::WriteBigEndian16(frame.data() + t7::OFFSET_CRC,
                       t7::FrameCrc(frame.data() + t7::OFFSET_LENGTH, n + t7::HEADER_BYTES));
  return frame;
}

// A link that StartLink opened and the service's first FRAME_ACK brought up.
class LinkUp {
 public:
  LinkUp() : engine_(host_, CALLBACKS) {
    g_engine = &engine_;
    engine_.StartLink();
    const auto ack = ServiceFrame(t7::FRAME_ACK, SERVICE_TX_SEQ, SERVICE_RX_SEQ, nullptr, 0);
    engine_.OnCommData(ack.data(), static_cast<std::uint32_t>(ack.size()));
    host_.ClearCounts();
    g_acked = 0;
  }
  ~LinkUp() {
    engine_.ResetLink();  // releases what is still queued
    g_engine = nullptr;
  }
  LinkUp(const LinkUp&) = delete;
  LinkUp& operator=(const LinkUp&) = delete;

  bool Up() const { return engine_.link().linkState == t7::LINK_UP; }
  t7::Engine& engine() { return engine_; }
  BenchHost& host() { return host_; }

 private:
  BenchHost host_;
  t7::Engine engine_;
};

// ---- streams and their floor ---------------------------------------------------------------

struct Stream {
  StreamKind kind;
  std::vector<std::uint8_t> bytes;
  std::uint64_t frames = 0;
};

Stream MakeStream(const StreamKind& kind) {
  Stream stream{kind, {}, 0};
  const std::size_t frameBytes = kind.payload + t7::FRAME_OVERHEAD;
  stream.frames = STREAM_BUDGET / frameBytes / SEQ_CYCLE * SEQ_CYCLE;
  stream.bytes.reserve(stream.frames * frameBytes);
  std::vector<std::uint8_t> payload(kind.payload);
  std::uint32_t fill = FILL_SEED;
  std::uint8_t seq = SERVICE_TX_SEQ;
  for (std::uint64_t i = 0; i < stream.frames; ++i) {
    for (auto& byte : payload) {
      fill = fill * FILL_MULTIPLIER + FILL_INCREMENT;
      byte = static_cast<std::uint8_t>(fill >> FILL_SHIFT);
    }
    if (kind.type == t7::FRAME_DATA) {
      seq = t7::NextSeq(seq);
      payload[0] = static_cast<std::uint8_t>(TOKEN & t7::LOW_BYTE_MASK);
      payload[1] = static_cast<std::uint8_t>(TOKEN >> t7::BYTE_BITS);
    }
    const auto frame = ServiceFrame(kind.type, seq, SERVICE_RX_SEQ, payload.data(), kind.payload);
    stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
  }
  return stream;
}

std::vector<Stream>& Streams() {
  static std::vector<Stream> streams = [] {
    std::vector<Stream> made;
    for (const auto& kind : STREAM_KINDS) made.push_back(MakeStream(kind));
    return made;
  }();
  return streams;
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / NANOS_PER_SECOND;
}

std::uint16_t FloorCrc(const Stream& stream) {
  return t7::FrameCrc(stream.bytes.data(), static_cast<std::int32_t>(stream.bytes.size()));
}

// The floor beside a figure: FrameCrc passes over the same stream, timed apart from the figure
// in the CPU time that Google Benchmark's rates use, so that both see the same machine.
class FloorClock {
 public:
  explicit FloorClock(const Stream& stream) : stream_(stream) {}
  void Pass() {
    const double start = ThreadSeconds();
    benchmark::DoNotOptimize(FloorCrc(stream_));
    seconds_ += ThreadSeconds() - start;
    bytes_ += static_cast<double>(stream_.bytes.size());
  }
  // Passes until at least bytes have been covered.
  void Cover(double bytes) {
    do Pass();
    while (bytes_ < bytes);
  }
  double Rate() const { return bytes_ / seconds_; }

 private:
  const Stream& stream_;
  double seconds_ = 0;
  double bytes_ = 0;
};

void ReportRates(benchmark::State& state, double bytes, double frames, double floorRate) {
  using benchmark::Counter;
  state.counters["MB/s"] = Counter(bytes / BYTES_PER_MB, Counter::kIsRate);
  state.counters["frames/s"] = Counter(frames, Counter::kIsRate);
  // Bytes over the floor's rate is the floor's time for them; over our time, the ratio.
  state.counters["floor"] = Counter(bytes / floorRate, Counter::kIsRate);
}

// ---- the benchmarks ------------------------------------------------------------------------

void BenchFloor(benchmark::State& state, const Stream* stream) {
  FloorClock floor(*stream);
  for (auto _ : state) floor.Pass();
  const auto passes = static_cast<double>(state.iterations());
  ReportRates(state, passes * static_cast<double>(stream->bytes.size()),
              passes * static_cast<double>(stream->frames), floor.Rate());
}

void BenchReceive(benchmark::State& state, const Stream* stream, std::uint32_t chunk) {
  FloorClock floor(*stream);
  LinkUp link;
  if (!link.Up()) {
    state.SkipWithError("the link did not come up on the service's FRAME_ACK");
    return;
  }
  const std::uint8_t* bytes = stream->bytes.data();
  const std::size_t size = stream->bytes.size();
  for (auto _ : state) {
    for (std::size_t at = 0; at < size; at += chunk) {
      const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, size - at));
      link.engine().OnCommData(bytes + at, count);
    }
    // Each pass over the stream is paired with one floor pass, outside the timed part.
    state.PauseTiming();
    floor.Pass();
    state.ResumeTiming();
  }

  // The figures count only if the module did all the work: every frame dispatched, every DATA
  // frame accepted in order and delivered, an ACK forced after every ACK_EVERY, nothing refused.
  const BenchHost& host = link.host();
  const auto passes = static_cast<std::uint64_t>(state.iterations());
  const std::uint64_t frames = passes * stream->frames;
  const bool data = stream->kind.type == t7::FRAME_DATA;
  const std::uint64_t expectedData = data ? frames : 0;
  if (host.framesReceived != frames || host.deliveries != expectedData ||
      host.Written(t7::FRAME_NAK) != 0 ||
      host.Written(t7::FRAME_ACK) != expectedData / t7::ACK_EVERY || !link.Up()) {
    state.SkipWithError("frames were refused, lost or not acknowledged: the figures are void");
    return;
  }
  const auto totalBytes = static_cast<double>(passes * size);
  ReportRates(state, totalBytes, static_cast<double>(frames), floor.Rate());
  state.counters["allocs/frame"] = static_cast<double>(host.allocs) / static_cast<double>(frames);
  state.counters["extra/byte"] = static_cast<double>(host.allocs - expectedData) / totalBytes;
}

// SendData of whole blocks; the service acknowledges every ACK_EVERY of them, as the module
// does, with one FRAME_ACK naming the last.
void BenchSend(benchmark::State& state, const Stream* floorStream) {
  LinkUp link;
  if (!link.Up()) {
    state.SkipWithError("the link did not come up on the service's FRAME_ACK");
    return;
  }
  // The service's acknowledgement for each sequence number, built beforehand: its cost is the
  // service's.
  std::array<std::vector<std::uint8_t>, t7::SEQ_LAST + 1> acks;
  for (std::uint32_t seq = t7::SEQ_FIRST; seq <= t7::SEQ_LAST; ++seq) {
    acks[seq] =
        ServiceFrame(t7::FRAME_ACK, SERVICE_TX_SEQ, static_cast<std::uint8_t>(seq), nullptr, 0);
  }
  std::array<std::uint8_t, BLOCK_PAYLOAD> block{};
  block[0] = static_cast<std::uint8_t>(TOKEN & t7::LOW_BYTE_MASK);
  block[1] = static_cast<std::uint8_t>(TOKEN >> t7::BYTE_BITS);

  bool refused = false;
  for (auto _ : state) {
    for (std::uint16_t i = 0; i < t7::ACK_EVERY; ++i) {
      refused |= link.engine().SendData(block.data(), BLOCK_PAYLOAD, OnSentBlock, OnAckedBlock) !=
                 t7::SEND_ACCEPTED;
    }
    const auto& ack = acks[link.host().lastDataSeq];
    link.engine().OnCommData(ack.data(), static_cast<std::uint32_t>(ack.size()));
  }

  const BenchHost& host = link.host();
  const t7::Link& record = link.engine().link();
  const std::uint64_t frames = static_cast<std::uint64_t>(state.iterations()) * t7::ACK_EVERY;
  const std::uint64_t batches = static_cast<std::uint64_t>(state.iterations());
  if (refused || g_acked != frames || host.Written(t7::FRAME_DATA) != frames ||
      host.framesReceived != batches || host.Written(t7::FRAME_NAK) != 0 ||
      record.inFlightQueue.count != 0 || record.pendingQueue.count != 0) {
    state.SkipWithError("blocks were refused or left unacknowledged: the figures are void");
    return;
  }
  // An iteration is too short to pause around; the floor covers as many bytes right after.
  FloorClock floor(*floorStream);
  floor.Cover(static_cast<double>(host.writtenBytes));
  ReportRates(state, static_cast<double>(host.writtenBytes), static_cast<double>(frames),
              floor.Rate());
  state.counters["allocs/frame"] = static_cast<double>(host.allocs) / static_cast<double>(frames);
  state.counters["extra/byte"] =
      static_cast<double>(host.allocs - frames) / static_cast<double>(host.writtenBytes);
}

void RegisterAll() {
  auto& streams = Streams();
  for (auto& stream : streams) {
    benchmark::RegisterBenchmark((std::string("floor/") + stream.kind.name).c_str(), BenchFloor,
                                 &stream);
  }
  for (auto& stream : streams) {
    for (std::uint32_t chunk : CHUNKS) {
      const std::string name =
          std::string("receive/") + stream.kind.name + "/chunk:" + std::to_string(chunk);
      benchmark::RegisterBenchmark(name.c_str(), BenchReceive, &stream, chunk);
    }
  }
  benchmark::RegisterBenchmark("send/119", BenchSend, &streams[SEND_FLOOR_STREAM]);
}

// ---- the summary ---------------------------------------------------------------------------

// Prints one short table with the targets at the end.
class SummaryReporter final : public t7::bench::MedianRows {
 public:
  void Finalize() override {
    std::FILE* out = stdout;
    std::fprintf(out, "\n%-34s %10s %12s %7s %13s\n", "benchmark", "MB/s", "frames/s", "floor",
                 "allocs/frame");
    for (const auto& name : order_) {
      const auto& c = rows_[name];
      std::fprintf(out, "%-34s %10.1f %12.0f %7.3f ", name.c_str(), Get(c, "MB/s"),
                   Get(c, "frames/s"), Get(c, "floor"));
      if (c.count("allocs/frame")) {
        std::fprintf(out, "%13.3f\n", Get(c, "allocs/frame"));
      } else {
        std::fprintf(out, "%13s\n", "-");
      }
    }
    bool header = false;
    for (const auto& target : TARGETS) {
      const auto row = rows_.find(target.benchmark);
      if (row == rows_.end()) continue;
      if (!header) std::fprintf(out, "\ntargets (ratio to the floor of the same stream):\n");
      header = true;
      const double ratio = Get(row->second, "floor");
      std::fprintf(out, "  %-34s %7.3f >= %.2f  %s\n", target.benchmark, ratio, target.minRatio,
                   ratio >= target.minRatio ? "met" : "NOT met");
    }
    header = false;
    for (const auto& name : order_) {
      const auto& c = rows_[name];
      if (!c.count("allocs/frame")) continue;
      if (!header) std::fprintf(out, "allocations (TaggedAlloc calls):\n");
      header = true;
      const bool data = name.find("/data/") != std::string::npos || name.rfind("send/", 0) == 0;
      const double perFrame = Get(c, "allocs/frame");
      const double extra = Get(c, "extra/byte");
      const bool met = perFrame == (data ? 1.0 : 0.0) && extra == 0.0;
      allocationsMet_ = allocationsMet_ && met;
      std::fprintf(out, "  %-34s %.3f per %s frame, %g beyond per byte  %s\n", name.c_str(),
                   perFrame, data ? "DATA" : "other", extra, met ? "met" : "NOT met");
    }
    for (const auto& error : errors_) std::fprintf(out, "error: %s\n", error.c_str());
    std::fflush(out);
  }
  bool Failed() const { return !errors_.empty() || !allocationsMet_; }

 private:
  bool allocationsMet_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  RegisterAll();
  SummaryReporter summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  // Timings vary with the machine and are only reported; a void figure or an allocation
  // beyond the one per DATA frame is a fault.
  return summary.Failed() ? EXIT_FAILURE : EXIT_SUCCESS;
}
