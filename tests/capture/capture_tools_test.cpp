// The real t7 and the real tshark on a capture of `t7 demo` at a bit error rate of 1e-4: every
// block is in it, the damaged frames are marked bad, the counts of `t7 decode --stats` are the
// demo's own, and tshark with the Lua dissector reads every record as `t7 decode --json` does.
// The dissector's own tables of names are the engine's vocabulary, entry by entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/frame_decoder.h"
#include "capture/pcapng.h"
#include "frame_kit.h"
#include "link/constants.h"
#include "link/vocabulary.h"

#ifndef T7_PROGRAM
#error "T7_PROGRAM: the path of the t7 program"
#endif

namespace {

using nlohmann::json;
using Counts = std::map<std::string, std::uint64_t>;

constexpr int DEMO_BLOCKS = 300;
constexpr char TIME_LIMIT[] = "timeout 120 ";  // bound of every child process
constexpr int BLOCK_INDEX_DIGITS = 8;

// Run: a shell command's standard output and exit status; standard input is empty and there is
// no terminal, as on a CI runner.
int RunShell(const std::string& command, std::string* out) {
  const std::string line = std::string(TIME_LIMIT) + command + " </dev/null";
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

// SummaryCounts: "DATA 432, INIT 1, ACK 23" from the demo's summary, after prefix, up to ';'.
Counts SummaryCounts(const std::string& summary, const std::string& prefix) {
  Counts counts;
  const std::size_t at = summary.find(prefix);
  if (at == std::string::npos) return counts;
  const std::size_t end = summary.find(';', at);
  std::istringstream items(summary.substr(at + prefix.size(), end - at - prefix.size()));
  std::string name;
  std::uint64_t n = 0;
  while (items >> name >> n) {
    counts[name] = n;
    items.ignore(1);  // the comma
  }
  return counts;
}

// SummaryNumber: the number after label on the line that starts with line.
std::uint64_t SummaryNumber(const std::string& summary, const std::string& line,
                            const std::string& label) {
  const std::size_t at = summary.find(line);
  const std::size_t found = summary.find(label, at);
  if (at == std::string::npos || found == std::string::npos) return ~0ULL;
  return std::strtoull(summary.c_str() + found + label.size(), nullptr, 10);
}

// SummaryRow: the two figures of a row of the demo's table (module -> service, service -> module).
std::pair<std::uint64_t, std::uint64_t> SummaryRow(const std::string& summary,
                                                   const std::string& row) {
  const std::size_t at = summary.find("  " + row + " ");
  std::istringstream in(summary.substr(at + row.size() + 2));
  std::uint64_t up = 0, down = 0;
  in >> up >> down;
  return {up, down};
}

// Tshark: tshark with the dissector on capture, run as a CI runner would (root, no terminal, CI
// set, a home of its own in home so that no one's preferences count).
int Tshark(const std::string& home, const std::string& capture, const std::string& args,
           std::string* out) {
  return RunShell("env CI=true HOME=" + home + " XDG_CONFIG_HOME=" + home +
                      " tshark -X lua_script:" T7_DISSECTOR " -r " + capture + " " + args + " 2>" +
                      home + "/tshark.err",
                  out);
}

// DecodeJson: the records of `t7 decode --json -x capture`.
std::vector<json> DecodeJson(const std::string& capture) {
  std::string out;
  EXPECT_EQ(RunShell(std::string(T7_PROGRAM) + " decode --json -x " + capture, &out), 0) << capture;
  return JsonLines(out);
}

// Joined: the bytes of one interface in one direction, its records joined.
std::vector<std::uint8_t> Joined(const std::vector<json>& records, const std::string& interface,
                                 const std::string& direction) {
  std::vector<std::uint8_t> bytes;
  for (const json& r : records) {
    if (r["interface_name"] != interface || r["direction"] != direction) continue;
    std::istringstream hex(r["hex"].get<std::string>());
    unsigned byte = 0;
    while (hex >> std::hex >> byte) bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  return bytes;
}

// BitsChanged: the bits in which after differs from the start of before.
std::uint64_t BitsChanged(const std::vector<std::uint8_t>& before,
                          const std::vector<std::uint8_t>& after) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
    bits += static_cast<std::uint64_t>(__builtin_popcount(before[i] ^ after[i]));
  }
  return bits;
}

// ExpectTsharkAgrees: tshark's fields of every record are what `t7 decode --json` gave.
void ExpectTsharkAgrees(const std::string& home, const std::string& capture,
                        const std::vector<json>& records) {
  std::string out;
  ASSERT_EQ(Tshark(home, capture,
                   "-T fields -E separator=, -E occurrence=f -e frame.number -e t7.kind "
                   "-e t7.direction -e t7.type -e t7.seq -e t7.ack -e t7.length -e t7.crc "
                   "-e t7.crc.status -e t7.token -e t7.nak_reason -e t7.subcode -e t7.init.flags "
                   "-e t7.init.speed_code",
                   &out),
            0);
  std::istringstream lines(out);
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(n, records.size()) << capture;
    const json& r = records[n++];
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    f.resize(14);
    const std::string at = capture + " record " + std::to_string(n) + ": " + line;
    EXPECT_EQ(std::stoul(f[0]), r["number"].get<std::uint64_t>()) << at;
    EXPECT_EQ(f[1], r["kind"]) << at;
    EXPECT_EQ(f[2], r["direction"]) << at;
    auto number = [](const std::string& s) { return std::strtol(s.c_str(), nullptr, 0); };
    if (r.contains("type_code")) {
      EXPECT_EQ(number(f[3]), r["type_code"].get<long>()) << at;
      EXPECT_EQ(number(f[4]), r["seq"].get<long>()) << at;
      EXPECT_EQ(number(f[5]), r["ack"].get<long>()) << at;
    }
    if (r["kind"] != "text") {
      EXPECT_EQ(number(f[6]), r["length"].get<long>()) << at;
      EXPECT_EQ(number(f[7]), r["crc"].get<long>()) << at;
      EXPECT_EQ(f[8], r["crc_status"]) << at;
    }
    if (r.contains("token")) {
      EXPECT_EQ(number(f[9]), r["token"].get<long>()) << at;
    }
    if (r.contains("nak_reason_code")) {
      EXPECT_EQ(number(f[10]), r["nak_reason_code"].get<long>()) << at;
    }
    if (r.contains("subcode")) {
      EXPECT_EQ(number(f[11]), r["subcode"].get<long>()) << at;
    }
    if (r.contains("init")) {
      EXPECT_EQ(number(f[12]), r["init"]["flags"].get<long>()) << at;
      EXPECT_EQ(number(f[13]), r["init"]["speed_code"].get<long>()) << at;
    }
  }
  EXPECT_EQ(n, records.size()) << capture;
}

class DemoCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = ::testing::TempDir() + "t7_capture_" + std::to_string(::getpid());
    ASSERT_EQ(RunShell("mkdir -p " + dir_, nullptr), 0);
    capture_ = dir_ + "/demo.pcapng";
    ASSERT_EQ(RunShell(std::string(T7_PROGRAM) + " demo --ber 1e-4 --blocks " +
                           std::to_string(DEMO_BLOCKS) + " --capture " + capture_ + " --log " +
                           dir_ + "/demo.log 2>/dev/null",
                       &summary_),
              0)
        << summary_;
    std::string out;
    ASSERT_EQ(RunShell(std::string(T7_PROGRAM) + " decode --json " + capture_, &out), 0);
    records_ = JsonLines(out);
    Stats(capture_, stats_);
    Stats(dir_ + "/demo.log", logStats_);
  }
  static void TearDownTestSuite() { RunShell("rm -rf " + dir_, nullptr); }

  // Stats: `t7 decode --stats --json` of input, by "interface direction".
  static void Stats(const std::string& input, std::map<std::string, json>& stats) {
    std::string out;
    ASSERT_EQ(RunShell(std::string(T7_PROGRAM) + " decode --stats --json " + input, &out), 0);
    for (const json& stream : json::parse(out)) {
      stats[stream["interface_name"].get<std::string>() + " " +
            stream["direction"].get<std::string>()] = stream;
    }
  }

  static Counts Types(const std::string& stream) {
    return stats_.at(stream)["types"].get<Counts>();
  }
  static Counts Naks(const std::string& stream) { return stats_.at(stream)["naks"].get<Counts>(); }

  static int Tshark(const std::string& args, std::string* out) {
    return ::Tshark(dir_, capture_, args, out);
  }

  static std::string dir_;
  static std::string capture_;
  static std::string summary_;
  static std::vector<json> records_;
  static std::map<std::string, json> stats_;
  static std::map<std::string, json> logStats_;
};

std::string DemoCapture::dir_;
std::string DemoCapture::capture_;
std::string DemoCapture::summary_;
std::vector<json> DemoCapture::records_;
std::map<std::string, json> DemoCapture::stats_;
std::map<std::string, json> DemoCapture::logStats_;

TEST_F(DemoCapture, EveryBlockIsInTheCaptureBothWays) {
  std::map<std::string, std::set<int>> blocks;  // by sending side
  for (const json& r : records_) {
    if (r.value("type", "") != "DATA" || r["crc_status"] != "good" || r["direction"] != "out") {
      continue;
    }
    // The data's first 8 bytes are the block's number in digits ("30 30 30 ...").
    std::istringstream hex(r["data"].get<std::string>());
    std::string digits;
    unsigned byte = 0;
    while (digits.size() < BLOCK_INDEX_DIGITS && hex >> std::hex >> byte) {
      digits.push_back(static_cast<char>(byte));
    }
    blocks[r["interface_name"]].insert(std::atoi(digits.c_str()));
  }
  for (const char* side : {"module", "service"}) {
    ASSERT_EQ(blocks[side].size(), static_cast<std::size_t>(DEMO_BLOCKS)) << side;
    EXPECT_EQ(*blocks[side].begin(), 0) << side;
    EXPECT_EQ(*blocks[side].rbegin(), DEMO_BLOCKS - 1) << side;
  }
}

TEST_F(DemoCapture, CountsAreTheDemosOwn) {
  // What each side wrote, by type; the module's RETURN_FRAME counts as GAME in its summary.
  Counts moduleSent = Types("module out");
  moduleSent["GAME"] += moduleSent["RETURN"];
  moduleSent.erase("RETURN");
  EXPECT_EQ(moduleSent, SummaryCounts(summary_, "module host: sent "));
  EXPECT_EQ(Types("service out"), SummaryCounts(summary_, "service: sent "));
  // What the module took as valid, and the frames it found damaged.
  EXPECT_EQ(Types("module in"), SummaryCounts(summary_, "; received "));
  EXPECT_EQ(stats_.at("module in")["bad"].get<std::uint64_t>(),
            SummaryNumber(summary_, "  module host:", "CRC failures "));
  EXPECT_GT(stats_.at("module in")["bad"].get<std::uint64_t>(), 0u);
  // NAKs per reason: the table's first column is what the service asked of the module.
  const std::pair<const char*, const char*> reasons[] = {{"bad CRC", "BAD_CRC"},
                                                         {"out of sequence", "OUT_OF_SEQUENCE"},
                                                         {"too long", "TOO_LONG"},
                                                         {"frame timeout", "FRAME_TIMEOUT"}};
  for (const auto& [row, name] : reasons) {
    const auto [up, down] = SummaryRow(summary_, std::string("NAKs: ") + row);
    EXPECT_EQ(Naks("service out")[name], up) << row;
    EXPECT_EQ(Naks("module out")[name], down) << row;
  }
  // The service's repeats of DATA frames, as its own counter has them.
  EXPECT_EQ(stats_.at("service out")["retransmissions"].get<std::uint64_t>(),
            SummaryRow(summary_, "frames retransmitted").second);
}

TEST_F(DemoCapture, TheModulesLogDecodesAsItsEndOfTheCapture) {
  // The log has every frame the module wrote, every valid frame it received and every one it
  // found damaged; the capture of its end of the line has the same.
  const std::string log = "module (diagnostic log) ";
  EXPECT_EQ(logStats_.at(log + "out")["types"], stats_.at("module out")["types"]);
  EXPECT_EQ(logStats_.at(log + "in")["types"], stats_.at("module in")["types"]);
  EXPECT_EQ(logStats_.at(log + "in")["bad"], stats_.at("module in")["bad"]);
}

TEST_F(DemoCapture, TsharkReadsEveryRecordAsTheDecoderDoes) {
  ExpectTsharkAgrees(dir_, capture_, records_);
}

TEST_F(DemoCapture, BadCrcFilterSelectsExactlyTheDamagedFrames) {
  std::set<std::uint64_t> damaged;
  for (const json& r : records_) {
    if (r.value("crc_status", "") == "bad") damaged.insert(r["number"].get<std::uint64_t>());
  }
  ASSERT_FALSE(damaged.empty());
  std::string out;
  ASSERT_EQ(Tshark("-Y 't7.crc.status == bad' -T fields -e frame.number", &out), 0);
  std::set<std::uint64_t> selected;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) selected.insert(std::stoull(line));
  EXPECT_EQ(selected, damaged);
  // The expert info marks the same frames.
  ASSERT_EQ(Tshark("-Y t7.crc.bad -T fields -e frame.number", &out), 0);
  std::size_t marked = 0;
  for (const char c : out) marked += c == '\n';
  EXPECT_LE(marked, damaged.size());
  EXPECT_GT(marked, 0u);
}

TEST_F(DemoCapture, TheInstalledDissectorReadsTheCapture) {
  const std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(
      RunShell("cmake --install " T7_BUILD_DIR " --prefix " + prefix + " >/dev/null", nullptr), 0);
  std::string out;
  ASSERT_EQ(RunShell("env CI=true HOME=" + dir_ + " tshark -X lua_script:" + prefix +
                         "/share/t7/wireshark/t7.lua -r " + capture_ +
                         " -Y 't7.crc.status == bad' 2>/dev/null",
                     &out),
            0);
  std::uint64_t bad = 0;
  for (const json& r : records_) bad += r.value("crc_status", "") == "bad";
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '\n')), bad);
}

TEST_F(DemoCapture, DecodeReadsATruncatedCaptureUpToItsLastWholeRecord) {
  std::ifstream in(capture_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string cut = dir_ + "/cut.pcapng";
  // Cut in the middle of the file, most likely inside a block.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2 + 3);
  std::string out;
  EXPECT_EQ(RunShell(std::string(T7_PROGRAM) + " decode --json " + cut + " 2>/dev/null", &out), 0);
  const auto records = JsonLines(out);
  ASSERT_GT(records.size(), 0u);
  ASSERT_LT(records.size(), records_.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], records_[i]) << i;
}

// The real verbs over TCP on 127.0.0.1: t7 connect through t7 line (with bit errors) to t7 serve,
// each with --capture.
TEST(VerbCaptures, ReadTheSameInTsharkAndTheLineShowsItsDamage) {
  const std::string dir = ::testing::TempDir() + "t7_verbs_" + std::to_string(::getpid());
  ASSERT_EQ(RunShell("mkdir -p " + dir, nullptr), 0);
  // Seed 2 of the line flips bits both ways early in this exchange without stalling the link.
  ASSERT_EQ(RunShell("bash " T7_VERB_SCRIPT " " T7_PROGRAM " " + dir + " 2", nullptr), 0);
  std::map<std::string, std::vector<json>> captures;
  for (const char* name : {"connect", "serve", "line"}) {
    const std::string file = dir + "/" + name + ".pcapng";
    captures[name] = DecodeJson(file);
    ASSERT_FALSE(captures[name].empty()) << name;
    ExpectTsharkAgrees(dir, file, captures[name]);
  }

  // The module's side: its blocks out, and echoes back (t7 connect does not wait for them all).
  std::set<long> out, in;
  for (const json& r : captures["connect"]) {
    EXPECT_EQ(r["interface_name"].get<std::string>().rfind("module tcp:127.0.0.1:", 0), 0u);
    if (r.value("type", "") != "DATA" || r["crc_status"] != "good") continue;
    (r["direction"] == "out" ? out : in).insert(r["token"].get<long>());
  }
  EXPECT_EQ(out, (std::set<long>{0x0001, 0x0102, 0x0003}));
  EXPECT_FALSE(in.empty());
  EXPECT_TRUE(std::includes(out.begin(), out.end(), in.begin(), in.end()));
  // The service's side: its connection as an interface, its banner as text.
  bool banner = false;
  for (const json& r : captures["serve"]) {
    EXPECT_EQ(r["interface_name"], "service connection 1");
    banner = banner || (r["kind"] == "text" && r["direction"] == "out" &&
                        r["text"].get<std::string>().rfind("CONNECT 33600", 0) == 0);
  }
  EXPECT_TRUE(banner);

  // The line's two sides: what each peer sent, and what reached the other after the damage.
  const std::string client = "connection 1 client side";
  const std::string service = "connection 1 service side";
  const auto upSent = Joined(captures["line"], client, "in");
  const auto upGot = Joined(captures["line"], service, "out");
  const auto downSent = Joined(captures["line"], service, "in");
  const auto downGot = Joined(captures["line"], client, "out");
  EXPECT_LE(upGot.size(), upSent.size());
  EXPECT_LE(downGot.size(), downSent.size());
  EXPECT_GT(upGot.size(), 0u);
  EXPECT_GT(downGot.size(), 0u);
  std::string report;
  RunShell("cat " + dir + "/line.err", &report);
  const std::size_t at = report.find("bits flipped ");
  ASSERT_NE(at, std::string::npos) << report;
  unsigned long upFlipped = 0, downFlipped = 0;
  ASSERT_EQ(std::sscanf(report.c_str() + at, "bits flipped %lu/%lu", &upFlipped, &downFlipped), 2);
  // Bits still under way when the connection ended are counted but never arrived.
  EXPECT_LE(BitsChanged(upSent, upGot), upFlipped);
  EXPECT_LE(BitsChanged(downSent, downGot), downFlipped);
  EXPECT_GT(BitsChanged(upSent, upGot) + BitsChanged(downSent, downGot), 0u) << report;
  RunShell("rm -rf " + dir, nullptr);
}

// The dissector keeps its own tables of type names and NAK reasons: every frame type and every
// reason of the engine's vocabulary, and a code of neither, is named in tshark's Info column as
// the engine and the decoder name it.
TEST(Dissector, NamesEveryTypeAndReasonAsTheEngineDoes) {
  const std::string dir = ::testing::TempDir() + "t7_names_" + std::to_string(::getpid());
  ASSERT_EQ(RunShell("mkdir -p " + dir, nullptr), 0);
  const std::string capture = dir + "/names.pcapng";
  constexpr std::uint8_t UNNAMED_TYPE = 0x2C;
  constexpr std::uint8_t UNNAMED_REASON = t7::NAK_CODE_SLOTS;
  struct Expected {
    std::string type;
    std::string reason;  // for a NAK
  };
  std::vector<Expected> expected;
  {
    t7::capture::PcapngWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(capture, "t7 test", &error)) << error;
    const std::uint32_t id = writer.AddInterface("names", "every name once");
    std::uint64_t time = 0;
    auto frame = [&](std::uint8_t type, std::vector<std::uint8_t> payload) {
      const auto bytes = t7::kit::ServiceFrame(type, t7::SEQ_FIRST, t7::SEQ_FIRST, payload);
      ASSERT_TRUE(
          writer.Write(id, ++time, t7::capture::Direction::kInbound, bytes.data(), bytes.size()));
      // The decoder's names of the same frame, for the codes that the vocabulary has not.
      const auto decoded = t7::capture::DecodeRecord(bytes.data(), bytes.size());
      expected.push_back({t7::capture::TypeName(decoded),
                          decoded.nakReason ? t7::capture::NakReasonName(*decoded.nakReason) : ""});
    };
    for (const t7::Term& type : t7::FRAME_TYPES) {
      frame(static_cast<std::uint8_t>(type.code), {});
      EXPECT_EQ(expected.back().type, type.name);
    }
    frame(UNNAMED_TYPE, {});
    for (const t7::Term& reason : t7::NAK_REASONS) {
      frame(t7::FRAME_NAK, {static_cast<std::uint8_t>(reason.code)});
      EXPECT_EQ(expected.back().reason, reason.name);
    }
    frame(t7::FRAME_NAK, {UNNAMED_REASON});
  }
  std::string out;
  ASSERT_EQ(Tshark(dir, capture, "-T fields -e _ws.col.Info", &out), 0);
  std::istringstream lines(out);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    ASSERT_LT(n, expected.size()) << line;
    std::istringstream words(line);
    std::string direction, type;
    words >> direction >> type;
    EXPECT_EQ(type, expected[n].type) << line;
    const std::size_t at = line.find(" reason=");
    const std::string reason =
        at == std::string::npos ? "" : line.substr(at + sizeof " reason=" - 1);
    EXPECT_EQ(reason, expected[n].reason) << line;
  }
  EXPECT_EQ(n, expected.size()) << out;
}

// Under damage each receiving side's records are what its receiver took: the good frames by
// type are the frames it received, the bad ones its CRC failures, and on the service's side the
// frames too long and abandoned at the frame timeout are its own counts of them.
TEST(DamagedDemoCaptures, DecodeCountsWhatEachReceiverTook) {
  const std::string dir = ::testing::TempDir() + "t7_damaged_" + std::to_string(::getpid());
  ASSERT_EQ(RunShell("mkdir -p " + dir, nullptr), 0);
  const std::string capture = dir + "/demo.pcapng";
  const char* runs[] = {
      "--blocks 20",                        // no damage: the RETURN_FRAME is the service's too
      "--ber 1e-3 --blocks 60",             // rejected frames read again from their start byte
      "--ber 3e-3 --blocks 30",             // too noisy to finish: frames too long, timed out
      "--drop 0.05 --blocks 40",            // bursts lost
      "--drop 0.4 --blocks 20",             // INITs cut short, abandoned at the frame timeout
      "--ber 1e-3 --blocks 20 --bps 9600",  // frames spread over chunks, one timed out
  };
  for (const char* run : runs) {
    SCOPED_TRACE(run);
    std::string summary;
    RunShell(std::string(T7_PROGRAM) + " demo " + run + " --capture " + capture + " 2>/dev/null",
             &summary);
    std::string out;
    ASSERT_EQ(RunShell(std::string(T7_PROGRAM) + " decode --stats --json " + capture, &out), 0);
    std::map<std::string, json> stats;
    for (const json& stream : json::parse(out)) {
      stats[stream["interface_name"].get<std::string>() + " " +
            stream["direction"].get<std::string>()] = stream;
    }
    const std::string module = summary.substr(summary.find("  module host:"));
    const std::string service = summary.substr(summary.find("  service: sent"));
    const json& moduleIn = stats["module in"];
    const json& serviceIn = stats["service in"];
    EXPECT_EQ(moduleIn.value("types", Counts{}), SummaryCounts(module, "; received ")) << summary;
    EXPECT_EQ(moduleIn.value("bad", 0ULL), SummaryNumber(module, "", "CRC failures "));
    EXPECT_EQ(serviceIn.value("types", Counts{}), SummaryCounts(service, "; received ")) << summary;
    EXPECT_EQ(serviceIn.value("bad", 0ULL), SummaryNumber(service, "", "CRC failures "));
    EXPECT_EQ(serviceIn.value("too_long", 0ULL), SummaryNumber(service, "", "too long "));
    EXPECT_EQ(serviceIn.value("cut_short", 0ULL), SummaryNumber(service, "", "timed out "));
    // Rejected frames and the frames found inside them read the same in tshark.
    ExpectTsharkAgrees(dir, capture, DecodeJson(capture));
  }
  RunShell("rm -rf " + dir, nullptr);
}

// 60 bytes of an INIT, the frame timeout's NAK, then the INIT's last 31 bytes: the service never
// took the INIT, and its capture has the start abandoned before the NAK and the tail as text.
TEST(ServeCapture, AnInitAbandonedAtTheFrameTimeoutIsNotJoinedToItsTail) {
  const std::string dir = ::testing::TempDir() + "t7_frame_timeout_" + std::to_string(::getpid());
  ASSERT_EQ(RunShell("mkdir -p " + dir, nullptr), 0);
  ASSERT_EQ(RunShell("bash " T7_FRAME_TIMEOUT_SCRIPT " " T7_PROGRAM " " + dir, nullptr), 0);
  const auto records = DecodeJson(dir + "/serve.pcapng");
  ASSERT_EQ(records.size(), 3u);
  const json& start = records[0];
  const json& nak = records[1];
  const json& tail = records[2];
  EXPECT_EQ(start["direction"], "in");
  EXPECT_EQ(start["type"], "INIT");
  EXPECT_EQ(start["size"], 60);
  EXPECT_EQ(start["crc_status"], "none");
  EXPECT_EQ(nak["direction"], "out");
  EXPECT_EQ(nak["nak_reason"], "FRAME_TIMEOUT");
  EXPECT_LE(start["time"].get<double>(), nak["time"].get<double>());
  EXPECT_EQ(tail["direction"], "in");
  EXPECT_EQ(tail["kind"], "text");
  EXPECT_EQ(tail["size"], 31);
  RunShell("rm -rf " + dir, nullptr);
}

TEST(CaptureOption, AFileThatCannotBeWrittenIsReportedBeforeAnythingStarts) {
  const std::string missing = ::testing::TempDir() + "no-such-dir/capture.pcapng";
  for (const std::string verb : {"demo --blocks 1", "serve --listen 127.0.0.1:0",
                                 "line --listen 127.0.0.1:0 --connect 127.0.0.1:1"}) {
    std::string err;
    EXPECT_EQ(RunShell(std::string(T7_PROGRAM) + " " + verb + " --capture " + missing +
                           " 2>&1 >/dev/null",
                       &err),
              1)
        << verb;
    EXPECT_NE(err.find("cannot write capture " + missing), std::string::npos) << verb << err;
  }
}

TEST(Decode, InputsAndTheirMistakes) {
  struct Case {
    std::string args;
    int status;
    const char* output;  // a part of standard output
  };
  const std::string dir = ::testing::TempDir();
  const std::string log = dir + "t7_decode_" + std::to_string(::getpid()) + ".log";
  const std::string junk = dir + "t7_decode_" + std::to_string(::getpid()) + ".junk";
  std::ofstream(log) << "     0.000 DIAG_FRAME_SENT ACK seq=127 ack=127 | 5A 17 10 00 03 7F 7F A4\n"
                     << "     0.500 DIAG_MODEM_TEXT \"CONNECT 33600\"\n";
  std::ofstream(junk) << "no log here\n\x01\x02";
  const Case cases[] = {
      {"'hex:5A 17 10 00 03 7F 7F A4 0D'", 0,
       "ACK          seq=127 ack=127 len=3    crc=0x1710 good"},
      {"'hex:5A 17 10 00 03 7F 7E A4 0D'", 0, "BAD (expected"},
      {"-x 'hex:41 54 0D'", 0, "41 54 0D"},
      {"'hex:5A 1'", 2, ""},
      {log, 0, "out ACK"},
      {log, 0, "CONNECT 33600"},
      {junk, 2, ""},
      {dir + "no-such-file", 1, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(RunShell(std::string(T7_PROGRAM) + " decode " + c.args + " 2>/dev/null", &out),
              c.status)
        << c.args;
    EXPECT_NE(out.find(c.output), std::string::npos) << c.args << ":\n" << out;
  }
  std::remove(log.c_str());
  std::remove(junk.c_str());
}

}  // namespace
