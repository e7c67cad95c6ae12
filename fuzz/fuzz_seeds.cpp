// t7_fuzz_seeds: turns scenario scripts into seed inputs for the fuzz targets.
//
//   t7_fuzz_seeds SCRIPT_SEEDS_DIR COMM_SEEDS_DIR DECODE_SEEDS_DIR FILE...
//
// Each script becomes a script seed (its items, expectation lines dropped), two comm seeds (the
// bytes of all its comm events in order, once as one chunk and once cut into small chunks) and
// a decode seed: the first of those bytes as a raw stream. The decoder's cost grows with the
// records of its input, so its seeds stay small: a few frames each.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testhost/runner.h"
#include "testhost/script.h"

namespace {

constexpr std::uint8_t WHOLE_CHUNK = 0;   // comm_fuzzer: the first byte 0 means one chunk
constexpr std::uint8_t SMALL_CHUNKS = 7;  // any other value seeds the chunk lengths
constexpr int EXIT_USAGE = 2;
// decode_fuzzer: the first byte's value modulo 4 picks the reader (3, the raw stream) and its
// upper bits the chunk size less one: 0x3F reads the stream in chunks of 16 bytes.
constexpr char DECODE_STREAM_CHUNKS_16 = 0x3F;
constexpr std::size_t DECODE_STREAM_MAX = 512;  // a few frames
constexpr int FIRST_FILE = 4;

bool Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= FIRST_FILE) {
    std::fprintf(stderr,
                 "usage: t7_fuzz_seeds SCRIPT_SEEDS_DIR COMM_SEEDS_DIR DECODE_SEEDS_DIR FILE... "
                 "(name the scenario files)\n");
    return EXIT_USAGE;
  }
  const std::filesystem::path scriptDir = argv[1];
  const std::filesystem::path commDir = argv[2];
  const std::filesystem::path decodeDir = argv[3];
  for (const auto& dir : {scriptDir, commDir, decodeDir}) std::filesystem::create_directories(dir);
  int status = 0;
  for (int i = FIRST_FILE; i < argc; ++i) {
    std::string text;
    std::string error;
    if (!t7::testhost::ReadScriptFile(argv[i], text, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      status = 1;
      continue;
    }
    const t7::testhost::ParseResult parsed = t7::testhost::ParseScript(text);
    if (parsed.error) {
      std::fprintf(stderr, "%s:%zu: %s (fix the script)\n", argv[i], parsed.error->line,
                   parsed.error->message.c_str());
      status = 1;
      continue;
    }
    std::string items;
    std::string comm;
    for (const t7::testhost::Item& item : parsed.script.items) {
      items += item.text + '\n';
      const t7::testhost::Event& event = item.event;
      if (event.kind == t7::testhost::EventKind::kComm && event.data) {
        comm.append(event.data->begin(), event.data->end());
      }
    }
    const std::string stem = std::filesystem::path(argv[i]).stem().string();
    bool ok = Write(scriptDir / (stem + ".t7s"), items);
    if (!comm.empty()) {
      ok = Write(commDir / (stem + "-whole"), std::string(1, char(WHOLE_CHUNK)) + comm) && ok;
      ok = Write(commDir / (stem + "-chunks"), std::string(1, char(SMALL_CHUNKS)) + comm) && ok;
      ok = Write(decodeDir / (stem + "-stream"),
                 DECODE_STREAM_CHUNKS_16 + comm.substr(0, DECODE_STREAM_MAX)) &&
           ok;
    }
    if (!ok) {
      std::fprintf(stderr, "cannot write the seeds of %s (check %s, %s and %s)\n", argv[i],
                   scriptDir.c_str(), commDir.c_str(), decodeDir.c_str());
      status = 1;
    }
  }
  return status;
}
