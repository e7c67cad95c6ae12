// api_bench.cpp: what a link of the C API costs: its receive path beside the floor of the bytes
// it carries (FrameCrc over the same stream, timed beside it, as in t7_bench_paths), and the
// making, opening and freeing of links with the heap each open link holds.
//
// Figures, each as a Google Benchmark counter:
//   MB/s       stream bytes fed per second, 10^6 bytes
//   floor      the same bytes per second as a ratio to FrameCrc over the same stream
//   links/s    links made, opened and freed per second
//   heap/link  heap bytes that one open link holds (glibc's count of bytes in use)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "link/frame.h"
#include "t7/t7.h"

namespace {

constexpr std::size_t STREAM_FRAMES = 112 * 64;  // whole cycles of sequence numbers (16 to 127)
constexpr std::size_t CHUNK = 1024;
constexpr std::uint16_t PAYLOAD = t7::MAX_DATA_PAYLOAD;
constexpr std::uint16_t TOKEN = 0x0203;
constexpr std::size_t INIT_RECORD_BYTES = 64;
constexpr int LINKS_HELD = 1000;
constexpr double BYTES_PER_MB = 1e6;

using Bytes = std::vector<std::uint8_t>;

Bytes Frame(std::uint8_t type, std::uint8_t seq, const Bytes& payload) {
  Bytes frame(payload.size() + t7::FRAME_OVERHEAD);
  t7::BuildFrame(frame.data(), type, seq, t7::SEQ_INITIAL, payload.data(),
                 static_cast<std::uint16_t>(payload.size()));
  frame[t7::OFFSET_TYPE] = t7::TypeCode(frame[t7::OFFSET_TYPE]);  // the service's
  const std::uint16_t n = static_cast<std::uint16_t>(payload.size() + t7::MIN_LENGTH_FIELD);
  const std::uint16_t crc = t7::FrameCrc(frame.data() + t7::OFFSET_LENGTH, n + t7::CRC_EXTRA);
  frame[t7::OFFSET_CRC] = static_cast<std::uint8_t>(crc >> t7::BYTE_BITS);
  frame[t7::OFFSET_CRC + 1] = static_cast<std::uint8_t>(crc & t7::LOW_BYTE_MASK);
  return frame;
}

// The service's DATA frames in sequence, replayable: the count is a multiple of the cycle.
Bytes DataStream() {
  Bytes payload(PAYLOAD, 'd');
  payload[0] = TOKEN & t7::LOW_BYTE_MASK;
  payload[1] = TOKEN >> t7::BYTE_BITS;
  Bytes stream;
  std::uint8_t seq = t7::SEQ_INITIAL;
  for (std::size_t i = 0; i < STREAM_FRAMES; ++i) {
    seq = t7::NextSeq(seq);
    const Bytes frame = Frame(t7::FRAME_DATA, seq, payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

struct Counts {
  std::uint64_t blocks = 0;
};

int TakeWrite(void*, const std::uint8_t*, std::size_t) {
  return 0;
}
void CountBlock(void* user, std::uint16_t, const std::uint8_t*, std::size_t) {
  ++static_cast<Counts*>(user)->blocks;
}

t7_link* OpenLink(Counts& counts) {
  t7_callbacks callbacks = T7_CALLBACKS_INIT;
  callbacks.write = TakeWrite;
  callbacks.block = CountBlock;
  t7_link* link = t7_link_new(&callbacks, &counts);
  const Bytes record(INIT_RECORD_BYTES, 0);
  t7_link_tick(link, 0);
  t7_link_open(link, record.data(), record.size(), 0, T7_CONNECTION_NETWORK, 0);
  return link;
}

void BenchReceive(benchmark::State& state) {
  const Bytes stream = DataStream();
  Counts counts;
  t7_link* link = OpenLink(counts);
  const Bytes ack = Frame(t7::FRAME_ACK, t7::SEQ_INITIAL, {});
  t7_link_feed(link, ack.data(), ack.size());
  double floorSeconds = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += CHUNK) {
      t7_link_feed(link, stream.data() + at, std::min(CHUNK, stream.size() - at));
    }
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(t7::FrameCrc(stream.data(), static_cast<std::int32_t>(stream.size())));
    floorSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  if (counts.blocks != STREAM_FRAMES * state.iterations() || t7_link_state(link) != T7_STATE_UP) {
    state.SkipWithError("not every block was delivered in sequence");
  }
  const double bytes = static_cast<double>(stream.size() * state.iterations());
  using benchmark::Counter;
  state.counters["MB/s"] = Counter(bytes / BYTES_PER_MB, Counter::kIsRate);
  // The link's rate over the floor's: the floor's seconds for the same bytes over the link's.
  state.counters["floor"] = Counter(floorSeconds, Counter::kIsRate);
  t7_link_free(link);
}

void BenchLinks(benchmark::State& state) {
  Counts counts;
  for (auto _ : state) t7_link_free(OpenLink(counts));
  state.counters["links/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The heap that open links hold, from glibc's own count.
  const std::size_t before = mallinfo2().uordblks;
  std::vector<t7_link*> links;
  links.reserve(LINKS_HELD);
  for (int i = 0; i < LINKS_HELD; ++i) links.push_back(OpenLink(counts));
  const std::size_t held = mallinfo2().uordblks - before;
  for (t7_link* link : links) t7_link_free(link);
  state.counters["heap/link"] = static_cast<double>(held) / LINKS_HELD;
}

}  // namespace

BENCHMARK(BenchReceive)->Name("api/receive/data/119/chunk:1024");
BENCHMARK(BenchLinks)->Name("api/links/new+open+free");
BENCHMARK_MAIN();
