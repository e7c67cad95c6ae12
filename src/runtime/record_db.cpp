// record_db.cpp: the record database on SQLite: one table, records by id, statements with
// bound values only.
#include "runtime/record_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "text/whole_number.h"

namespace t7::runtime {
namespace {

// Keeps byte records by id in one SQLite table. OpenRecords settles the path and turns a reader
// away from a missing file, then RecordDatabase::Open connects and either creates the table or,
// for a reader, only looks for it. The answer is kept in hasTable_, which lets Get and List report
// no records instead of querying a table that is not there. Get, Set and List each prepare a
// Statement of their own and finalise it on return, so none is left open when the destructor
// closes the connection.
constexpr char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS records (id INTEGER PRIMARY KEY, data BLOB NOT NULL)";
constexpr char SELECT_ONE[] = "SELECT data FROM records WHERE id = ?1";
// excluded is the row the INSERT tried to add, so a repeated id gets the new bytes in its existing
// row, in one statement and without a lookup first.
constexpr char UPSERT[] =
    "INSERT INTO records (id, data) VALUES (?1, ?2) "
    "ON CONFLICT(id) DO UPDATE SET data = excluded.data";
constexpr char SELECT_ALL[] = "SELECT id, length(data) FROM records ORDER BY id";
constexpr char HAS_TABLE[] =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'records'";
constexpr int BUSY_TIMEOUT_MS = 2000;  // another t7 may hold the file for a moment
constexpr mode_t FOLDER_MODE = 0700;
constexpr char DATA_SUBDIR[] = "/.local/share";
constexpr char APP_DIR[] = "/t7";
constexpr char DB_FILE[] = "/t7.db";

// Statement: a prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare leaves stmt_ null, which callers must test through get() before they bind
    // or step. Finalising null does nothing, so the destructor needs no check.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  // SQLite keeps this text per connection, not per statement, so read it before the next call on
  // the same db_.
  std::string Error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

bool MakeFolder(const std::string& path, std::string* error) {
  // Each missing level in turn, as mkdir -p does.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    // A level ends at a slash or at the end of the path: "/a/b" yields "/a" at 2 and "/a/b" at 4.
    // Starting at 1 skips the leading slash, which would give an empty name.
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
      SetError(error, "cannot create folder " + part + ": " + std::strerror(errno));
      return false;
    }
  }
  return true;
}

// CloseWith: no database, after db is closed.
std::unique_ptr<RecordDatabase> CloseWith(sqlite3* db) {
  sqlite3_close(db);
  return nullptr;
}

}  // namespace

std::unique_ptr<RecordDatabase> RecordDatabase::Open(const std::string& path, std::string* error,
                                                     OpenMode mode) {
  sqlite3* db = nullptr;
  // A reader opens read-only: it never writes a schema, not even into an empty file.
  const bool reader = mode == OpenMode::kExisting;
  const int flags = reader ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    SetError(error, "cannot open database " + path + ": " +
                        (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
    // A failed open usually still yields a handle, which holds the message and must be closed
    // after that is read. Closing a null handle does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // Set before the first statement, so that the probe and the schema below also wait for a lock
  // instead of failing at once.
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  bool hasTable = true;
  if (reader) {
    // Starts as an error so that a probe that cannot be prepared ends in the same branch as one
    // that fails to run.
    int step = SQLITE_ERROR;
    {
      // The inner scope finalises the probe before CloseWith can run: sqlite3_close refuses a
      // connection that still has a statement.
      Statement probe(db, HAS_TABLE);
      if (probe.get() != nullptr) step = sqlite3_step(probe.get());
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
      SetError(error, "cannot use database " + path + ": " + sqlite3_errmsg(db));
      return CloseWith(db);
    }
    hasTable = step == SQLITE_ROW;
  } else {
    char* message = nullptr;
    // SQLite reads the file only when a statement needs it, so a file that is no database is found
    // here and not by the open above.
    if (sqlite3_exec(db, SCHEMA, nullptr, nullptr, &message) != SQLITE_OK) {
      SetError(error, "cannot use database " + path + ": " + (message != nullptr ? message : "?"));
      sqlite3_free(message);
      return CloseWith(db);
    }
  }
  return std::unique_ptr<RecordDatabase>(new RecordDatabase(db, path, hasTable));
}

RecordDatabase::~RecordDatabase() {
  sqlite3_close(db_);
}

std::optional<std::vector<std::uint8_t>> RecordDatabase::Get(std::uint32_t id,
                                                             std::string* error) const {
  if (!hasTable_) return std::nullopt;  // an empty file: no records yet
  Statement stmt(db_, SELECT_ONE);
  if (stmt.get() == nullptr) {
    SetError(error, "cannot read " + path_ + ": " + stmt.Error());
    return std::nullopt;
  }
  // Widened to 64 bits, an id such as 4294967295 is stored as that positive number and not as -1.
  sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(id));
  const int step = sqlite3_step(stmt.get());
  // No such row: *error stays untouched, which is how a caller tells a missing record from a
  // failed read.
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) {
    SetError(error, "cannot read " + path_ + ": " + stmt.Error());
    return std::nullopt;
  }
  // The bytes belong to the statement and go with it, hence the copy into a vector before
  // returning.
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.get(), 0));
  const int size = sqlite3_column_bytes(stmt.get(), 0);
  // SQLite gives a null pointer for a zero-length blob. The record exists, so the result is an
  // empty vector and not nullopt.
  if (bytes == nullptr || size <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

bool RecordDatabase::Set(std::uint32_t id, const std::vector<std::uint8_t>& data,
                         std::string* error) {
  Statement stmt(db_, UPSERT);
  if (stmt.get() == nullptr) {
    SetError(error, "cannot write " + path_ + ": " + stmt.Error());
    return false;
  }
  sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(id));
  // A zero-length blob must still be a blob, not NULL.
  sqlite3_bind_zeroblob(stmt.get(), 2, 0);
  if (!data.empty()) {
    sqlite3_bind_blob(stmt.get(), 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    SetError(error, "cannot write " + path_ + ": " + stmt.Error());
    return false;
  }
  return true;
}

std::vector<RecordInfo> RecordDatabase::List(std::string* error) const {
  std::vector<RecordInfo> records;
  if (!hasTable_) return records;
  Statement stmt(db_, SELECT_ALL);
  if (stmt.get() == nullptr) {
    SetError(error, "cannot read " + path_ + ": " + stmt.Error());
    return records;
  }
  int step;
  // Leaves the loop on the end of the rows or on an error. After an error the rows read so far are
  // still returned, so only *error shows that the list is incomplete.
  while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    records.push_back({static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 0)),
                       static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 1))});
  }
  if (step != SQLITE_DONE) SetError(error, "cannot read " + path_ + ": " + stmt.Error());
  return records;
}

std::string DefaultDatabasePath(std::string* error, OpenMode mode) {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // XDG: a relative value is invalid and is ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] != '\0') {
    base = std::string(home) + DATA_SUBDIR;
  } else {
    SetError(error, "no data folder: set HOME or XDG_DATA_HOME, or give --db PATH");
    return {};
  }
  const std::string folder = base + APP_DIR;
  if (mode == OpenMode::kCreate && !MakeFolder(folder, error)) return {};
  return folder + DB_FILE;
}

std::unique_ptr<RecordDatabase> OpenRecords(const std::string& path, std::string* error,
                                            OpenMode mode) {
  const std::string chosen = path.empty() ? DefaultDatabasePath(error, mode) : path;
  if (chosen.empty()) return nullptr;
  struct stat info {};
  // Only a missing file is answered here, with the command that creates one. Any other stat
  // failure goes on to Open, which gives SQLite's reason.
  if (mode == OpenMode::kExisting && ::stat(chosen.c_str(), &info) != 0 && errno == ENOENT) {
    SetError(error, "no database at " + chosen + "; create it with: t7 db init" +
                        (path.empty() ? "" : " --db " + path));
    return nullptr;
  }
  return RecordDatabase::Open(chosen, error, mode);
}

bool ParseRecordId(const std::string& written, std::uint32_t* id) {
  return text::ParseWholeNumber(written, id) == std::errc();
}

}  // namespace t7::runtime
