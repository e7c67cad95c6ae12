// t7 db: the host's record database: init, set, get and list records by id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/block_text.h"
#include "cli/commands.h"
#include "link/constants.h"
#include "report/verb_voice.h"
#include "runtime/init_record.h"
#include "runtime/record_db.h"
#include "text/hex.h"
#include "text/plural.h"

namespace t7::cli {
namespace {

using runtime::OpenMode;

// An array and not a pointer, because ReadValue takes the prefix's length from sizeof. Get prints
// the same constant, so the form that is read and the form that is printed stay in step.
constexpr char HEX_PREFIX[] = "hex:";
constexpr char FILE_PREFIX = '@';
constexpr std::size_t RECORD_MAX_BYTES = 1024 * 1024;  // records are small; more is a mistake
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Init narrows the flags to 16 bits; the option's check against this limit means that no set bit
// is lost there.
constexpr std::uint32_t FLAGS_MAX = 0xFFFF;

constexpr char INIT_HELP[] = R"(
The default INIT record is 64 bytes, zero where nothing is said:
  offset  0  "KELVORA", the product (8 bytes)
  offset  8  3, the client's major version
  offset 16  64, the record's length
  offset 18  the flags word, low byte first (--flags; t7 connect --init-flags overrides it)
  offset 20  "t7", the client's name (28 bytes)
  offset 48  the speed code: the module writes it on every opening (2 on a network, 10 and up
             by the serial line's speed)
The module sends the record as the INIT frame's payload; a record holds at most 128 bytes.)";

// One object serves all four subcommands, and each reads only the fields it needs. The id stays
// text until ParseId, so that decimal and hex go through one parser with one message.
struct DbOptions {
  std::string path;
  std::string id;
  std::string value;
  std::uint32_t flags = 0;
  bool force = false;
};

void Say(const std::string& text) {
  report::SayAs("db", text);
}

// A null result means that the reason has been said already, so callers only turn it into an exit
// status. Only Store passes kCreate; reading commands use kExisting.
std::unique_ptr<runtime::RecordDatabase> Open(const DbOptions& options, OpenMode mode) {
  std::string error;
  auto db = runtime::OpenRecords(options.path, &error, mode);
  if (!db) Say(error);
  return db;
}

// Says what is wrong itself; on false the caller returns EXIT_USAGE without another message.
bool ParseId(const std::string& text, std::uint32_t* id) {
  if (runtime::ParseRecordId(text, id)) return true;
  Say("bad record id '" + text + "': give a 32-bit number in decimal or 0x hex");
  return false;
}

// Most bytes the record id may hold: the module's buffer for the INIT record.
std::size_t RecordLimit(std::uint32_t id) {
  return id == INIT_RECORD_ID ? INIT_RECORD_MAX : RECORD_MAX_BYTES;
}

// ReadFile: at most limit + 1 bytes, so that a device without end (/dev/zero) stops too.
bool ReadFile(const std::string& path, std::size_t limit, std::vector<std::uint8_t>* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Say("cannot read " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat info {};
  // A folder can be opened for reading and would fail only at the read, with a less helpful
  // message. If fstat itself fails, the read below decides.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    Say("cannot read " + path + ": it is a folder; give a file");
    return false;
  }
  bytes->clear();
  std::vector<std::uint8_t> chunk(READ_CHUNK);
  // Reading one byte past the limit is what lets ReadValue tell a full record from one too long.
  // With a limit of 128 and a file of 200 bytes, the first read asks for 129 and the loop ends
  // with 129 bytes, which are refused. A file of 128 bytes leaves a request for 1 byte, which
  // meets the end of the file.
  while (bytes->size() <= limit) {
    // At least 1 while the loop's condition holds, so a read of 0 bytes can only mean the end of
    // the file.
    const std::size_t want = std::min(chunk.size(), limit + 1 - bytes->size());
    const ssize_t got = ::read(fd, chunk.data(), want);
    // A signal cut the read short before any byte came: ask again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Said before the close, which could change errno.
      Say("cannot read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    // A read may bring fewer bytes than asked for, from a pipe for example, so only the first got
    // bytes of the chunk count.
    bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return true;
}

// The value of `set`: hex:… or @FILE, within the record's limit.
bool ReadValue(const std::string& value, std::uint32_t id, std::vector<std::uint8_t>* bytes) {
  const std::size_t limit = RecordLimit(id);
  std::string source;
  // rfind with position 0 looks for the prefix at the start only, not further on in the text.
  if (value.rfind(HEX_PREFIX, 0) == 0) {
    // sizeof counts the closing null, so 5 - 1 = 4 characters are cut off: "hex:5A 17" leaves "5A
    // 17".
    if (text::ParseHexBytes(value.substr(sizeof HEX_PREFIX - 1), " ", *bytes) !=
        text::HexParse::kOk) {
      Say("bad hex value: give pairs of hex digits after hex:");
      return false;
    }
    // The name the size message below uses; for a file it is the path.
    source = "the value";
  } else if (!value.empty() && value[0] == FILE_PREFIX) {
    source = value.substr(1);
    if (!ReadFile(source, limit, bytes)) return false;
  } else {
    Say("bad value '" + value + "': give hex:BYTES or @FILE");
    return false;
  }
  // One check for both forms: hex has been parsed whole by now, while a file was read no further
  // than limit + 1.
  if (bytes->size() > limit) {
    const std::string what = id == INIT_RECORD_ID ? "the INIT record" : "a record";
    Say(source + " holds more than " + std::to_string(limit) + " bytes, but " + what +
        " holds at most " + std::to_string(limit));
    return false;
  }
  return true;
}

// Shared by Set and Init, which check their input first, because opening here may create the
// database.
int Store(const DbOptions& options, std::uint32_t id, const std::vector<std::uint8_t>& bytes) {
  auto db = Open(options, OpenMode::kCreate);
  if (!db) return EXIT_FAILURE_STATUS;
  std::string error;
  if (!db->Set(id, bytes, &error)) {
    Say(error);
    return EXIT_FAILURE_STATUS;
  }
  return EXIT_OK;
}

int Set(const DbOptions& options) {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> bytes;
  // Everything is checked before the file is opened: a refused value creates no database.
  if (!ParseId(options.id, &id) || !ReadValue(options.value, id, &bytes)) return EXIT_USAGE;
  return Store(options, id, bytes);
}

// Without --force an INIT record already there is left alone. A database that cannot be opened at
// this point is no refusal: its error is not said, and Store goes on to open it with kCreate.
int Init(const DbOptions& options) {
  std::string error;
  if (!options.force) {
    auto existing = runtime::OpenRecords(options.path, &error, OpenMode::kExisting);
    if (existing && existing->Get(INIT_RECORD_ID)) {
      Say(existing->Path() + " already holds an INIT record; replace it with: t7 db init --force");
      return EXIT_FAILURE_STATUS;
    }
  }
  const int status = Store(options, INIT_RECORD_ID,
                           runtime::DefaultInitRecord(static_cast<std::uint16_t>(options.flags)));
  // Opened again only to learn the path for the message, since options.path is empty when the
  // default is used. The record is stored by then, so a failure here prints "?" and leaves the
  // status at EXIT_OK.
  if (status == EXIT_OK) {
    auto db = runtime::OpenRecords(options.path, &error, OpenMode::kExisting);
    std::printf("wrote the default INIT record (%zu bytes, flags 0x%04X) to %s\n",
                runtime::INIT_DEFAULT_BYTES, options.flags, db ? db->Path().c_str() : "?");
  }
  return status;
}

int Get(const DbOptions& options) {
  std::uint32_t id = 0;
  if (!ParseId(options.id, &id)) return EXIT_USAGE;
  auto db = Open(options, OpenMode::kExisting);
  if (!db) return EXIT_FAILURE_STATUS;
  std::string error;
  const auto record = db->Get(id, &error);
  // No record has two meanings, told apart by the error text: set when the lookup failed, empty
  // when the database has no such id. The second gets a hint with the command that would create
  // it, the id in hex however it was typed: 16 shows as 0x00000010.
  if (!record) {
    if (!error.empty()) {
      Say(error);
    } else {
      char text[160];
      std::snprintf(text, sizeof text,
                    "no record 0x%08X in %s; set one with: t7 db set 0x%08X "
                    "hex:BYTES",
                    id, db->Path().c_str(), id);
      Say(text);
    }
    return EXIT_FAILURE_STATUS;
  }
  std::printf("%s%s\n", HEX_PREFIX, HexText(record->data(), record->size()).c_str());
  return EXIT_OK;
}

int List(const DbOptions& options) {
  auto db = Open(options, OpenMode::kExisting);
  if (!db) return EXIT_FAILURE_STATUS;
  std::string error;
  const auto records = db->List(&error);
  // The error text decides, not the number of records: an empty database is no failure and prints
  // nothing.
  if (!error.empty()) {
    Say(error);
    return EXIT_FAILURE_STATUS;
  }
  for (const auto& record : records) {
    std::printf("0x%08X\t%s\n", record.id, text::Plural(record.size, "byte", "bytes").c_str());
  }
  return EXIT_OK;
}

}  // namespace

// The callbacks run while the command line is parsed, after this function has returned. So each
// holds a share of the options, while status is only referred to and must live until parsing is
// over.
void AddDbCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<DbOptions>();
  auto* cmd = app.add_subcommand("db", "Init, set, get and list records of the host database");
  cmd->add_option("--db", options->path,
                  "Database file (default $XDG_DATA_HOME/t7/t7.db or ~/.local/share/t7/t7.db)")
      ->envname("T7_DB");
  // Exactly one of the subcommands must be given; t7 db alone is a usage error.
  cmd->require_subcommand(1);

  auto* init = cmd->add_subcommand("init", "Write the default INIT record (the first step)");
  init->add_option("--flags", options->flags, "Flags word stored in the record (0 to 65535)")
      ->check(WholeNumber(0, FLAGS_MAX));
  init->add_flag("--force", options->force, "Replace an INIT record that is there already");
  init->footer(INIT_HELP);
  // Lets --db, which belongs to the parent command, also stand after the subcommand's name: t7 db
  // init --db FILE.
  init->fallthrough();
  init->callback([options, &status] { status = Init(*options); });

  auto* set = cmd->add_subcommand("set", "Create or replace a record");
  set->add_option("ID", options->id, "Record id, decimal or 0x hex")->required();
  set->add_option("VALUE", options->value,
                  "hex:BYTES or @FILE (the INIT record: 128 bytes at most)")
      ->required();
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
