// t7 db: the first run, and values that must be refused before any file is written.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cli_fixture.h"

namespace t7::test {
namespace {

// Existence is tested with access and F_OK, so a folder counts as well as a file. The tests run t7
// db and its fellow readers in a fresh TempDir, then look at the disk as well as at status and
// message, because a command that fails properly may still have left a file behind. The refused
// values come from a table, one run of `db set` for each row.
bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

TEST(DbVerb, InitWritesTheDefaultRecordOnce) {
  TempDir dir;
  const std::string db = dir.File("t7.db");
  const RunResult init = RunT7({"db", "--db", db, "init", "--flags", "0x0102"});
  ASSERT_EQ(init.status, EXIT_OK) << init.err;
  EXPECT_TRUE(Contains(init.out, "64 bytes, flags 0x0102")) << init.out;
  // No --db here: the path comes from T7_DB in the child's environment, so both ways to name the
  // database are used.
  const RunResult get = RunT7({"db", "get", "0x14000006"}, {}, {"T7_DB=" + db});
  EXPECT_EQ(get.status, EXIT_OK) << get.err;
  // Only the start of the 64-byte record is compared: 4 characters for "hex:" and two digits for
  // each of 22 bytes, 48 in all.
  EXPECT_EQ(get.out.substr(0, 4 + 2 * 22), "hex:4b454c564f5241000300000000000000400002017437");
  const RunResult again = RunT7({"db", "--db", db, "init"});
  EXPECT_EQ(again.status, EXIT_FAILED);
  EXPECT_TRUE(Contains(again.err,
                       "already holds an INIT record; replace it with: t7 db init "
                       "--force"))
      << again.err;
  // The same command that was just refused must pass with --force, as its message promises.
  EXPECT_EQ(RunT7({"db", "--db", db, "init", "--force"}).status, EXIT_OK);
}

TEST(DbVerb, ReadersOfAMistypedPathCreateNothing) {
  TempDir dir;
  const std::string typo = dir.File("t7.bd");
  // The first element spells out its type so that the braced list has one; the second is then
  // converted to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"get", "7"}, {"list"}}) {
    std::vector<std::string> argv = {"db", "--db", typo};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult run = RunT7(argv);
    EXPECT_EQ(run.status, EXIT_FAILED) << args[0];
    EXPECT_TRUE(Contains(run.err, "no database at " + typo + "; create it with: t7 db init"))
        << run.err;
  }
  // Checked after both runs, so neither reader may have created the file.
  EXPECT_FALSE(Exists(typo));
}

// The readers of the database (db get, db list, connect) open it read-only: an existing empty
// file (made by touch, or by a mistaken redirect) gets no table written into it.
TEST(DbVerb, ReadersLeaveAnEmptyFileEmpty) {
  TempDir dir;
  const std::string empty = dir.File("empty.db");
  struct Reader {
    std::vector<std::string> args;
    // `db get` fails for want of the record, whereas `db list` succeeds.
    int status;  // an empty file is a database without records
    std::string message;
  };
  for (const Reader& reader :
       {Reader{{"db", "--db", empty, "get", "7"}, EXIT_FAILED, "no record 0x00000007"},
        Reader{{"db", "--db", empty, "list"}, EXIT_OK, ""},
        Reader{{"connect", "--db", empty, "tcp:127.0.0.1:1"}, EXIT_FAILED, "no INIT record"}}) {
    { std::ofstream touch(empty); }
    // Opening the stream above truncates the file and the inner block closes it, so each reader
    // starts with zero bytes whatever the one before it did.
    const RunResult run = RunT7(reader.args);
    // args[3] tells the runs apart: it is the verb of `db` in two rows and the target address in
    // the connect row.
    EXPECT_EQ(run.status, reader.status) << reader.args[3] << ": " << run.err;
    EXPECT_TRUE(Contains(run.err, reader.message)) << run.err;
    struct stat info {};
    ASSERT_EQ(::stat(empty.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0) << reader.args[3] << " wrote into the file";
  }
}

struct RefusedValue {
  const char* what;
  std::string id;
  std::string value;
  std::string message;
};

class DbRefusedValue : public ::testing::TestWithParam<RefusedValue> {};

TEST_P(DbRefusedValue, IsAUsageErrorInOneLineAndCreatesNoFile) {
  TempDir dir;
  const std::string db = dir.File("t7.db");
  const RefusedValue& c = GetParam();
  // The table is built before the temporary folder exists, so a row writes "@DIR" and the real
  // path is put in here.
  const std::string value = c.value == "@DIR" ? "@" + dir.path() : c.value;
  const RunResult run = RunT7({"db", "--db", db, "set", c.id, value});
  EXPECT_EQ(run.status, EXIT_USAGE) << run.err;
  EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
  // Exactly one newline: the error stands alone, with no usage text after it.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_FALSE(Exists(db));
}

// The size limit depends on the record: /dev/zero is cut off at 1048576 bytes for record 7 but at
// 128 for the INIT record. The first row has 2 * 129 hex digits, one byte more than allowed. In
// the last row the value is good, so only the id can be to blame.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbRefusedValue,
    ::testing::Values(
        RefusedValue{"INIT record over 128 bytes", "0x14000006", "hex:" + std::string(2 * 129, 'a'),
                     "holds more than 128 bytes, but the INIT record holds at most 128"},
        RefusedValue{"a folder", "7", "@DIR", "it is a folder; give a file"},
        RefusedValue{"a device without end", "7", "@/dev/zero",
                     "/dev/zero holds more than 1048576 bytes"},
        RefusedValue{"INIT from a device without end", "0x14000006", "@/dev/zero",
                     "/dev/zero holds more than 128 bytes"},
        RefusedValue{"a missing file", "7", "@/nonexistent/file", "cannot read /nonexistent/file"},
        RefusedValue{"odd hex", "7", "hex:abc", "bad hex value"},
        RefusedValue{"a bad id", "0x1g", "hex:00", "bad record id '0x1g'"}),
    ByWhat());

}  // namespace
}  // namespace t7::test
