// A link's backend on the real clock: the client over TCP on 127.0.0.1 (the test writes the
// module's frames itself), the backend a shell one-liner. A backend that does not read holds the
// link back; one that writes without end is read only as the link carries.
#include "server/backend_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "runtime/tcp_channel.h"
#include "server/service_connection.h"
#include "service/workload.h"
#include "service_wire.h"

namespace t7::service {
namespace {

using asio::ip::tcp;
using testing::Bytes;
using testing::ModuleFrame;

constexpr std::uint64_t BLOCKS = 3000;  // 380 kB: far more than the backend is let to hold
constexpr std::uint64_t SETTLE_MS = 300;
constexpr std::uint64_t BOUND_MS = 10000;
constexpr std::uint64_t PUMP_MS = 1;
// What may arrive past a limit before it is seen: one read of a channel.
constexpr std::size_t READ_SLACK = 64 * 1024;
constexpr std::size_t PIPE_BYTES = 64 * 1024;  // a pipe's own buffer on Linux

TEST(BackendTargetTest, WhatBackendNames) {
  struct Case {
    const char* text;
    bool good;
    const char* host;  // Tcp: the host, brackets removed; "" for exec:
    std::uint16_t port;
  };
  const Case cases[] = {
      {"tcp:127.0.0.1:7000", true, "127.0.0.1", 7000},
      {"tcp:[::1]:7000", true, "::1", 7000},
      {"tcp:backend.example:65535", true, "backend.example", 65535},
      {"exec:cat", true, "", 0},
      {"exec:./handler --mode 'a b'", true, "", 0},
      {"tcp:127.0.0.1", false, "", 0},
      {"tcp::7000", false, "", 0},
      {"tcp:127.0.0.1:0", false, "", 0},
      {"tcp:127.0.0.1:65536", false, "", 0},
      {"tcp:127.0.0.1:70x", false, "", 0},
      {"exec:", false, "", 0},
      {"udp:127.0.0.1:7000", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BackendTarget target;
    std::string error;
    ASSERT_EQ(ParseBackendTarget(c.text, &target, &error), c.good) << error;
    if (!c.good) {
      EXPECT_NE(error.find(c.text), std::string::npos) << "the reason names the target: " << error;
      continue;
    }
    EXPECT_EQ(target.text, c.text);
    if (target.kind == BackendTarget::Kind::kTcp) {
      EXPECT_EQ(target.host, c.host);
      EXPECT_EQ(target.port, c.port);
    } else {
      EXPECT_EQ(target.command, std::string(c.text).substr(5));
    }
  }
}

constexpr char CLIENT[] = "tcp:203.0.113.7:40312";  // as a balancer's PROXY header names it

class BackendLinkTest : public ::testing::Test {
 protected:
  // Start: the link with the given backend; it gets a Client record naming clientName, if any.
  void Start(const std::string& backend, const std::string& clientName = {}) {
    std::string error;
    ASSERT_TRUE(ParseBackendTarget(backend, &target, &error)) << error;
    ASSERT_TRUE(ResolveBackendTarget(&target, &error)) << error;
    tcp::acceptor acceptor(loop.Context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(loop.Context());
    client.connect(acceptor.local_endpoint());
    channel = runtime::AdoptTcpSocket(loop, acceptor.accept());
    clientFd = client.release();
    link = std::make_shared<BackendLink>(loop, target,
                                         HooksFor([this] { return connection.get(); }), clientName);
    connection = std::make_unique<ServiceConnection>(loop, *channel, ServiceConfig{},
                                                     BackendLink::MakeApp(link));
    connection->OnDone([this](const std::string& why) { ended = why; });
    connection->Start();
    Queue(ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, Bytes(64, 0x11)));
    pump = loop.StartTimer(PUMP_MS, true, [this] { WriteSome(); });
  }
  void TearDown() override {
    loop.CancelTimer(pump);
    connection.reset();
    if (link) link->LinkEnded("the test ends", {});
    link.reset();
    channel.reset();
    if (clientFd >= 0) ::close(clientFd);
    std::filesystem::remove(flag);
    for (const auto& file : madeFiles) std::filesystem::remove(file);
  }
  // DATA frames that acknowledge nothing of the service's, queued for the client to write.
  void QueueData(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto seq = static_cast<std::uint8_t>(SEQ_FIRST + i % SEQ_CYCLE);
      Queue(ModuleFrame(FRAME_DATA, seq, SEQ_INITIAL,
                        MakeWorkloadPayload(WORKLOAD_TOKEN, i, WORKLOAD_DATA_BYTES)));
    }
  }
  // FillUntilHeld: once the backend has started the client is read; it then writes more blocks
  // than the backend may be let to hold, until the link holds it back. False past the bound.
  bool FillUntilHeld() {
    const bool read = loop.RunUntil(
        [this] {
          return connection->engine().state() == ServiceState::kUp && !channel->ReadingPaused();
        },
        BOUND_MS);
    if (!read) return false;
    QueueData(BLOCKS);
    return loop.RunUntil([this] { return channel->ReadingPaused(); }, BOUND_MS);
  }
  void Queue(const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
  // WriteSome: the client writes what the system takes now; it reads what came, and drops it
  // unless the test keeps it.
  void WriteSome() {
    while (written < out.size()) {
      const ssize_t sent =
          ::send(clientFd, out.data() + written, out.size() - written, MSG_DONTWAIT);
      if (sent <= 0) break;
      written += static_cast<std::size_t>(sent);
    }
    std::uint8_t scratch[4096];
    ssize_t got = 0;
    while ((got = ::recv(clientFd, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
      if (keep) in.insert(in.end(), scratch, scratch + got);
    }
  }
  // WholeFrames: the service's frames that have come in whole, taken from what was kept; each
  // must be a valid frame of the service's.
  std::vector<testing::WireFrame> WholeFrames() {
    splitter.Add(in);
    in.clear();
    std::vector<testing::WireFrame> frames;
    while (auto frame = splitter.Next()) {
      EXPECT_TRUE(frame->crcGood && frame->endGood && !frame->fromModule);
      frames.push_back(*frame);
    }
    return frames;
  }
  void RunFor(std::uint64_t ms) {
    const std::uint64_t until = loop.Now() + ms;
    loop.RunUntil([&] { return loop.Now() >= until; }, ms);
  }
  std::uint64_t Delivered() const { return connection->engine().counters().blocksDelivered; }

  runtime::AsioLoop loop;
  BackendTarget target;
  std::unique_ptr<runtime::Channel> channel;
  std::shared_ptr<BackendLink> link;
  std::unique_ptr<ServiceConnection> connection;
  std::string ended;
  int clientFd = -1;
  Bytes out;
  std::size_t written = 0;
  bool keep = false;  // the client keeps what it reads in `in`
  Bytes in;
  kit::FrameSplitter splitter;  // the frames of what was kept, as they come whole
  runtime::TimerId pump = runtime::NO_TIMER;
  std::string flag = ::testing::TempDir() + "t7_backend_go_" + std::to_string(::getpid());
  std::vector<std::string> madeFiles;  // files the test made, removed at its end
};

TEST_F(BackendLinkTest, ABackendThatDoesNotReadHoldsTheLinkBackUntilItReads) {
  // The backend reads nothing until the test lets it, then takes everything (its output stays
  // open: a backend that closes it is done).
  Start("exec:while [ ! -e " + flag + " ]; do sleep 0.02; done; cat >/dev/null");
  ASSERT_TRUE(FillUntilHeld());
  RunFor(SETTLE_MS);
  EXPECT_TRUE(channel->ReadingPaused()) << "the client is not read while the backend is full";
  EXPECT_LE(link->BytesWaiting(), BACKEND_WRITE_LIMIT + READ_SLACK);
  const std::size_t record = RECORD_HEADER_BYTES + TOKEN_BYTES + WORKLOAD_DATA_BYTES;
  EXPECT_LE(Delivered() * record, PIPE_BYTES + BACKEND_WRITE_LIMIT + READ_SLACK);
  EXPECT_LT(Delivered(), BLOCKS);
  EXPECT_TRUE(ended.empty()) << ended;

  std::ofstream(flag).put('1');
  ASSERT_TRUE(loop.RunUntil([this] { return Delivered() == BLOCKS; }, BOUND_MS))
      << Delivered() << " of " << BLOCKS << " blocks reached the backend";
  ASSERT_TRUE(loop.RunUntil([this] { return link->BytesWaiting() == 0; }, BOUND_MS));
  EXPECT_FALSE(channel->ReadingPaused());
  EXPECT_TRUE(ended.empty()) << ended;
}

// A link waits for its backend twice: held while the backend takes nothing, and lingering after
// its end for the backend to close. Neither wait looks again and again: the first is woken by the
// backend's channel, the second is one deadline.
TEST_F(BackendLinkTest, AHeldOrLingeringLinkRunsNoTimerWhileItWaits) {
  constexpr std::uint64_t FEW_RUNS = 3;  // the link's own deadlines, none of them a poll
  Start("exec:sleep 30");  // never reads, never closes: the link closes it (its group ends)
  ASSERT_TRUE(FillUntilHeld());
  loop.CancelTimer(pump);  // the client's writes wait in the system now
  pump = runtime::NO_TIMER;
  std::uint64_t runs = loop.TimerRuns();
  RunFor(SETTLE_MS);
  EXPECT_TRUE(channel->ReadingPaused());
  EXPECT_LE(loop.TimerRuns() - runs, FEW_RUNS) << "timers run while the backend took nothing";

  bool closed = false;
  const std::uint64_t endedAt = loop.Now();
  runs = loop.TimerRuns();
  link->LinkEnded("the test ends", [&closed] { closed = true; });
  ASSERT_TRUE(loop.RunUntil([&closed] { return closed; }, BOUND_MS));
  EXPECT_GE(loop.Now() - endedAt, BACKEND_LINGER_MS) << "the backend had its time to close";
  EXPECT_LE(loop.TimerRuns() - runs, FEW_RUNS) << "timers run while the link lingered";
}

// A backend that says its last blocks and ends: more of them than the link carries at once, and
// every one reaches the client; the link ends once the client has acknowledged them all and has
// its own acknowledgement. While it waits for the client nothing wakes it: it goes on at the
// client's acknowledgements and at the moment it has nothing left unacknowledged.
TEST_F(BackendLinkTest, ABackendsLastBlocksAllReachTheClientAndTheLinkWaitsWithoutTimers) {
  constexpr std::uint64_t LAST = SERVICE_WINDOW + BACKEND_AHEAD + 8;  // some wait for room
  constexpr std::uint64_t FEW_RUNS = 3;  // the link's own deadlines, none of them a poll
  const std::string records = flag + ".last";
  madeFiles.push_back(records);
  Bytes bytes;
  for (std::uint64_t i = 0; i < LAST; ++i) {
    AppendRecord(bytes, RecordKind::kBlock,
                 BlockRecordBody(MakeWorkloadPayload(WORKLOAD_TOKEN, i, WORKLOAD_DATA_BYTES)));
  }
  std::ofstream(records, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  keep = true;
  // It runs past its start time (one that ends at once never ran), says all and goes.
  Start("exec:sleep 0.5; cat " + records);
  ASSERT_TRUE(loop.RunUntil([this] { return connection->engine().inFlight() == SERVICE_WINDOW; },
                            BOUND_MS));
  RunFor(SETTLE_MS);  // the backend's end arrives
  loop.CancelTimer(pump);
  pump = runtime::NO_TIMER;
  const std::uint64_t runs = loop.TimerRuns();
  RunFor(SETTLE_MS);
  EXPECT_LE(loop.TimerRuns() - runs, FEW_RUNS) << "timers ran while the link waited for the client";
  EXPECT_TRUE(ended.empty()) << ended;

  // The client acknowledges what came on a block of its own, so an acknowledgement is owed it.
  std::vector<std::uint64_t> indices;
  std::uint64_t sentBack = 0;
  pump = loop.StartTimer(PUMP_MS, true, [&] {
    WriteSome();
    std::optional<std::uint8_t> last;
    for (const auto& frame : WholeFrames()) {
      if (frame.type != FRAME_DATA) continue;
      const auto index = WorkloadIndex(std::span(frame.payload).subspan(TOKEN_BYTES));
      ASSERT_TRUE(index) << "the backend's blocks arrive intact";
      if (indices.empty() || *index > indices.back()) indices.push_back(*index);
      last = frame.seq;
    }
    if (!last) return;
    const auto seq = static_cast<std::uint8_t>(SEQ_FIRST + sentBack % SEQ_CYCLE);
    Queue(ModuleFrame(FRAME_DATA, seq, *last,
                      MakeWorkloadPayload(WORKLOAD_TOKEN, sentBack++, WORKLOAD_DATA_BYTES)));
  });
  ASSERT_TRUE(loop.RunUntil([this] { return !ended.empty(); }, BOUND_MS))
      << indices.size() << " of " << LAST << " blocks reached the client";
  loop.CancelTimer(pump);  // it reads the test's own variables
  pump = runtime::NO_TIMER;
  EXPECT_EQ(ended.rfind("the backend " + target.text + " closed", 0), 0u) << ended;
  ASSERT_EQ(indices.size(), LAST);
  for (std::uint64_t i = 0; i < LAST; ++i) EXPECT_EQ(indices[i], i);
  EXPECT_TRUE(connection->engine().Quiet());
}

TEST_F(BackendLinkTest, ABackendThatWritesWithoutEndIsReadOnlyAsTheLinkCarries) {
  // Block records without end (token 7, "hi"); the client acknowledges none of them.
  Start("exec:while printf '\\000\\005\\000\\000\\007hi'; do :; done");
  RunFor(SETTLE_MS);
  ASSERT_EQ(connection->engine().state(), ServiceState::kUp);
  const auto& engine = connection->engine();
  EXPECT_GT(engine.counters().blocksSent, 0u) << "the backend's blocks go out";
  EXPECT_LE(engine.waiting() + engine.inFlight(), SERVICE_WINDOW + BACKEND_AHEAD);
  EXPECT_LE(link->BytesRead(), BACKEND_READ_LIMIT + READ_SLACK);
  EXPECT_TRUE(ended.empty()) << ended;
}

// Records: what the backend has written to path so far (a Client record among them).
std::vector<Record> RecordsIn(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  RecordDecoder decoder(LAST_KIND);
  decoder.Push(bytes.data(), bytes.size());
  std::vector<Record> records;
  Record record;
  while (decoder.Next(record) == DecodeStatus::kRecord) records.push_back(record);
  return records;
}

// Without a client name the backend gets the link's records as they always were: Up with the
// INIT record alone. With one, a Client record names the client right before Up.
struct RecordsCase {
  const char* what;
  std::string client;
  std::vector<RecordKind> kinds;
};
void PrintTo(const RecordsCase& c, std::ostream* os) {
  *os << c.what;
}

class BackendRecordsTest : public BackendLinkTest,
                           public ::testing::WithParamInterface<RecordsCase> {};

TEST_P(BackendRecordsTest, TheLinksBlocksAndEventsReachTheBackendInOrder) {
  const RecordsCase& c = GetParam();
  const std::string log = flag + ".records";
  Start("exec:cat >" + log + "; exec sleep 30", c.client);  // keeps its output open, silent
  QueueData(2);
  Queue(ModuleFrame(FRAME_GAME, SEQ_INITIAL, SEQ_INITIAL, {GAME_LEAVE}));
  Queue(Bytes(RETURN_FRAME, RETURN_FRAME + RETURN_FRAME_LENGTH));
  const std::size_t events = c.kinds.size() - 1;  // all but Ended
  ASSERT_TRUE(loop.RunUntil([&] { return RecordsIn(log).size() >= events; }, BOUND_MS));

  connection->End("the test ends");
  ASSERT_TRUE(loop.RunUntil([this] { return !ended.empty(); }, BOUND_MS));
  bool closed = false;
  link->LinkEnded(ended, [&closed] { closed = true; });
  ASSERT_TRUE(loop.RunUntil([&closed] { return closed; }, BOUND_MS))
      << "a backend that stays is closed after the linger";

  const auto records = RecordsIn(log);
  std::filesystem::remove(log);
  ASSERT_EQ(records.size(), c.kinds.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].kind, c.kinds[i]) << i;
  std::size_t at = 0;
  if (!c.client.empty()) {
    EXPECT_EQ(std::string(records[at].body.begin(), records[at].body.end()), c.client);
    ++at;
  }
  EXPECT_EQ(records[at].body, Bytes(64, 0x11)) << "Up carries the client's INIT record alone";
  Bytes payload;
  ASSERT_TRUE(BlockPayload(records[at + 1].body, payload));
  EXPECT_EQ(payload, MakeWorkloadPayload(WORKLOAD_TOKEN, 0, WORKLOAD_DATA_BYTES));
  EXPECT_EQ(std::string(records.back().body.begin(), records.back().body.end()), "the test ends");
}

INSTANTIATE_TEST_SUITE_P(
    ClientRecord, BackendRecordsTest,
    ::testing::Values(
        RecordsCase{"None",
                    "",
                    {RecordKind::kUp, RecordKind::kBlock, RecordKind::kBlock, RecordKind::kReleased,
                     RecordKind::kRestored, RecordKind::kEnded}},
        RecordsCase{"AskedFor",
                    CLIENT,
                    {RecordKind::kClient, RecordKind::kUp, RecordKind::kBlock, RecordKind::kBlock,
                     RecordKind::kReleased, RecordKind::kRestored, RecordKind::kEnded}}),
    [](const ::testing::TestParamInfo<RecordsCase>& param) {
      return std::string(param.param.what);
    });

TEST_F(BackendLinkTest, ABackendThatSendsAHostileRecordEndsItsLink) {
  Start("exec:printf '\\377\\377\\000'; exec sleep 30");
  ASSERT_TRUE(loop.RunUntil([this] { return !ended.empty(); }, BOUND_MS));
  EXPECT_EQ(ended,
            "the backend " + target.text + " sent a record length of 65535 (1 to 1016 allowed)");
}

}  // namespace
}  // namespace t7::service
