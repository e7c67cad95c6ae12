// t7 db: the host's record database: set, get and list records by id.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "link/constants.h"
#include "runtime/record_db.h"

namespace t7::cli {
namespace {

constexpr char HEX_PREFIX[] = "hex:";
constexpr char FILE_PREFIX = '@';
constexpr std::size_t RECORD_MAX_BYTES =
    1024 * 1024;  // records are small; a bigger file is a mistake

struct DbOptions {
  std::string path;
  std::string id;
  std::string value;
};

std::unique_ptr<runtime::RecordDatabase> Open(const DbOptions& options) {
  std::string error;
  auto db = runtime::OpenRecords(options.path, &error);
  if (!db) std::fprintf(stderr, "t7 db: %s\n", error.c_str());
  return db;
}

bool ParseId(const std::string& text, std::uint32_t* id) {
  if (runtime::ParseRecordId(text, id)) return true;
  std::fprintf(stderr, "t7 db: bad record id '%s': give a 32-bit number in decimal or 0x hex\n",
               text.c_str());
  return false;
}

// The value of `set`: hex:… or @FILE.
bool ReadValue(const std::string& value, std::vector<std::uint8_t>* bytes) {
  if (value.rfind(HEX_PREFIX, 0) == 0) {
    if (runtime::ParseHexBytes(value.substr(sizeof HEX_PREFIX - 1), bytes)) return true;
    std::fprintf(stderr, "t7 db: bad hex value: give pairs of hex digits after hex:\n");
    return false;
  }
  if (!value.empty() && value[0] == FILE_PREFIX) {
    const std::string path = value.substr(1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "t7 db: cannot read %s: check the file name\n", path.c_str());
      return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "t7 db: cannot read %s\n", path.c_str());
      return false;
    }
    if (bytes->size() > RECORD_MAX_BYTES) {
      std::fprintf(stderr, "t7 db: %s is %zu bytes: records hold at most %zu\n", path.c_str(),
                   bytes->size(), RECORD_MAX_BYTES);
      return false;
    }
    return true;
  }
  std::fprintf(stderr, "t7 db: bad value '%s': give hex:BYTES or @FILE\n", value.c_str());
  return false;
}

int Set(const DbOptions& options) {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> bytes;
  if (!ParseId(options.id, &id) || !ReadValue(options.value, &bytes)) return EXIT_USAGE;
  auto db = Open(options);
  if (!db) return EXIT_FAILURE_STATUS;
  std::string error;
  if (!db->Set(id, bytes, &error)) {
    std::fprintf(stderr, "t7 db: %s\n", error.c_str());
    return EXIT_FAILURE_STATUS;
  }
  if (id == INIT_RECORD_ID && bytes.size() > INIT_RECORD_MAX) {
    std::fprintf(stderr,
                 "t7 db: warning: the INIT record is %zu bytes; the module takes at most %u\n",
                 bytes.size(), unsigned{INIT_RECORD_MAX});
  }
  return EXIT_OK;
}

int Get(const DbOptions& options) {
  std::uint32_t id = 0;
  if (!ParseId(options.id, &id)) return EXIT_USAGE;
  auto db = Open(options);
  if (!db) return EXIT_FAILURE_STATUS;
  std::string error;
  const auto record = db->Get(id, &error);
  if (!record) {
    if (!error.empty()) {
      std::fprintf(stderr, "t7 db: %s\n", error.c_str());
    } else {
      std::fprintf(stderr,
                   "t7 db: no record 0x%08X in %s; set one with: t7 db set 0x%08X hex:BYTES\n", id,
                   db->Path().c_str(), id);
    }
    return EXIT_FAILURE_STATUS;
  }
  std::string hex = HEX_PREFIX;
  constexpr char DIGITS[] = "0123456789abcdef";
  constexpr unsigned NIBBLE = 4;
  constexpr unsigned NIBBLE_MASK = 0xF;
  for (std::uint8_t b : *record) {
    hex.push_back(DIGITS[b >> NIBBLE]);
    hex.push_back(DIGITS[b & NIBBLE_MASK]);
  }
  std::printf("%s\n", hex.c_str());
  return EXIT_OK;
}

int List(const DbOptions& options) {
  auto db = Open(options);
  if (!db) return EXIT_FAILURE_STATUS;
  std::string error;
  const auto records = db->List(&error);
  if (!error.empty()) {
    std::fprintf(stderr, "t7 db: %s\n", error.c_str());
    return EXIT_FAILURE_STATUS;
  }
  for (const auto& record : records) std::printf("0x%08X\t%zu bytes\n", record.id, record.size);
  return EXIT_OK;
}

}  // namespace

void AddDbCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<DbOptions>();
  auto* cmd = app.add_subcommand("db", "Set, get and list records of the host database");
  cmd->add_option("--db", options->path,
                  "Database file (default $XDG_DATA_HOME/t7/t7.db or ~/.local/share/t7/t7.db)");
  cmd->require_subcommand(1);

  auto* set = cmd->add_subcommand("set", "Create or replace a record");
  set->add_option("ID", options->id, "Record id, decimal or 0x hex")->required();
  set->add_option("VALUE", options->value, "hex:BYTES or @FILE")->required();
  set->fallthrough();
  set->callback([options, &status] { status = Set(*options); });

  auto* get = cmd->add_subcommand("get", "Print a record as hex:BYTES");
  get->add_option("ID", options->id, "Record id, decimal or 0x hex")->required();
  get->fallthrough();
  get->callback([options, &status] { status = Get(*options); });

  auto* list = cmd->add_subcommand("list", "List the records with their sizes");
  list->fallthrough();
  list->callback([options, &status] { status = List(*options); });
}

}  // namespace t7::cli
