// t7_fuzz_seeds: turns scenario scripts into seed inputs for the two fuzz targets.
//
//   t7_fuzz_seeds SCRIPT_SEEDS_DIR COMM_SEEDS_DIR FILE...
//
// Each script becomes a script seed (its items, expectation lines dropped) and two comm seeds:
// the bytes of all its comm events in order, once as one chunk and once cut into small chunks.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testhost/runner.h"
#include "testhost/script.h"

namespace {

constexpr std::uint8_t WHOLE_CHUNK = 0;  // comm_fuzzer: the first byte 0 means one chunk
constexpr std::uint8_t SMALL_CHUNKS = 7;  // any other value seeds the chunk lengths
constexpr int EXIT_USAGE = 2;

bool Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: t7_fuzz_seeds SCRIPT_SEEDS_DIR COMM_SEEDS_DIR FILE... (name the "
                 "scenario files)\n");
    return EXIT_USAGE;
  }
  const std::filesystem::path scriptDir = argv[1];
  const std::filesystem::path commDir = argv[2];
  std::filesystem::create_directories(scriptDir);
  std::filesystem::create_directories(commDir);
  int status = 0;
  for (int i = 3; i < argc; ++i) {
    std::string text;
    std::string error;
    if (!t7::testhost::ReadScriptFile(argv[i], text, error)) {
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
      if (event.kind == t7::testhost::EventKind::Comm && event.data) {
        comm.append(event.data->begin(), event.data->end());
      }
    }
    const std::string stem = std::filesystem::path(argv[i]).stem().string();
    bool ok = Write(scriptDir / (stem + ".t7s"), items);
    if (!comm.empty()) {
      ok = Write(commDir / (stem + "-whole"), std::string(1, char(WHOLE_CHUNK)) + comm) && ok;
      ok = Write(commDir / (stem + "-chunks"), std::string(1, char(SMALL_CHUNKS)) + comm) && ok;
    }
    if (!ok) {
      std::fprintf(stderr, "cannot write the seeds of %s (check %s and %s)\n", argv[i],
                   scriptDir.c_str(), commDir.c_str());
      status = 1;
    }
  }
  return status;
}
