// record_db.h: the host's record database: records of bytes by 32-bit id, in one SQLite file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace t7::runtime {

struct RecordInfo {
  std::uint32_t id;
  std::size_t size;
};

// How Open treats the file: create it (and its table) when missing, or open an existing one
// read-only (a reader must not leave an empty database behind on a mistyped path, nor write a
// table into an empty file).
enum class OpenMode { kCreate, kExisting };

class RecordDatabase {
 public:
  // Open: with kCreate, creates the file and its table when missing. Null with a one-line
  // reason in *error.
  static std::unique_ptr<RecordDatabase> Open(const std::string& path, std::string* error,
                                              OpenMode mode = OpenMode::kCreate);
  ~RecordDatabase();
  RecordDatabase(const RecordDatabase&) = delete;
  RecordDatabase& operator=(const RecordDatabase&) = delete;

  // Get: the record, or nullopt when there is none (or on a read error, then *error is set).
  std::optional<std::vector<std::uint8_t>> Get(std::uint32_t id,
                                               std::string* error = nullptr) const;
  // Set: creates or replaces the record.
  bool Set(std::uint32_t id, const std::vector<std::uint8_t>& data, std::string* error);
  // List: every record, by ascending id.
  std::vector<RecordInfo> List(std::string* error) const;
  const std::string& Path() const { return path_; }

 private:
  RecordDatabase(sqlite3* db, std::string path, bool hasTable)
      : db_(db), path_(std::move(path)), hasTable_(hasTable) {}
  sqlite3* db_;
  std::string path_;
  bool hasTable_;  // false: a file opened read-only that holds no table yet
};

// DefaultDatabasePath: $XDG_DATA_HOME/t7/t7.db, else $HOME/.local/share/t7/t7.db; the folder is
// created with kCreate. Empty with a reason in *error when neither variable is usable.
std::string DefaultDatabasePath(std::string* error, OpenMode mode = OpenMode::kCreate);
// OpenRecords: the database at path, or at DefaultDatabasePath() when path is empty. With
// kExisting, a missing file is refused with a reason that names `t7 db init`.
std::unique_ptr<RecordDatabase> OpenRecords(const std::string& path, std::string* error,
                                            OpenMode mode = OpenMode::kCreate);
// ParseRecordId: a 32-bit id in decimal or 0x hex.
bool ParseRecordId(const std::string& text, std::uint32_t* id);

}  // namespace t7::runtime
