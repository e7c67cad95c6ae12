// The record database on a temporary SQLite file, and the parsing of ids and hex values.
#include "runtime/record_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "service_double.h"

namespace t7::runtime {
namespace {

using test::Bytes;
using test::TempDir;

// Checks that records survive in the file, and that the path and id helpers accept and refuse the
// right input. The tests that touch files use a temporary folder of their own, so they share
// nothing on disk. The path test changes environment variables of the whole process and puts them
// back at its end.
TEST(RecordDatabaseTest, RecordsAreSetReplacedListedAndKeptAcrossOpenings) {
  TempDir dir;
  const std::string path = dir.File("records.db");
  std::string error;
  {
    auto db = RecordDatabase::Open(path, &error);
    ASSERT_TRUE(db) << error;
    EXPECT_FALSE(db->Get(0x14000006));
    ASSERT_TRUE(db->Set(0x14000006, {1, 2, 3}, &error)) << error;
    ASSERT_TRUE(db->Set(0x14000006, {9}, &error));
    // The largest id must come back unsigned: stored as -1 it would sort first.
    ASSERT_TRUE(db->Set(0xFFFFFFFF, {}, &error));
    ASSERT_TRUE(db->Set(5, Bytes(300, 0), &error));
  }
  // The first connection closed with its scope, so these values come from the file.
  auto db = RecordDatabase::Open(path, &error);
  ASSERT_TRUE(db) << error;
  EXPECT_EQ(db->Get(0x14000006), Bytes{9});
  EXPECT_EQ(db->Get(0xFFFFFFFF), Bytes{});  // an empty record is there, not missing
  const auto list = db->List(&error);
  // Four calls to Set leave three records, as the second one for 0x14000006 replaced the first.
  // They are listed by id, not by time: 5 was set last and comes first.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 5u);
  EXPECT_EQ(list[0].size, 300u);
  EXPECT_EQ(list[1].id, 0x14000006u);
  EXPECT_EQ(list[2].id, 0xFFFFFFFFu);
  EXPECT_EQ(list[2].size, 0u);
}

TEST(RecordDatabaseTest, AFileThatIsNoDatabaseIsRefusedWithAReason) {
  TempDir dir;
  const std::string path = dir.File("not.db");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("this is not an SQLite file, but long enough to look at its header", f);
    std::fclose(f);
  }
  std::string error;
  EXPECT_FALSE(RecordDatabase::Open(path, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_FALSE(RecordDatabase::Open(dir.File("missing/folder/x.db"), &error));
}

TEST(RecordDatabaseTest, TheDefaultPathFollowsXdgDataHomeThenHomeAndIsCreated) {
  TempDir dir;
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied because setenv may invalidate what getenv returned; the old pointers serve afterwards
  // only to tell whether a variable was set.
  const std::string savedXdg = oldXdg ? oldXdg : "";
  const std::string savedHome = oldHome ? oldHome : "";
  std::string error;

  ::setenv("XDG_DATA_HOME", dir.File("xdg").c_str(), 1);
  EXPECT_EQ(DefaultDatabasePath(&error), dir.File("xdg/t7/t7.db"));
  struct stat info {};
  EXPECT_EQ(::stat(dir.File("xdg/t7").c_str(), &info), 0);

  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(DefaultDatabasePath(&error), dir.File(".local/share/t7/t7.db"));

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(DefaultDatabasePath(&error), "");
  EXPECT_FALSE(error.empty());

  // A variable that was unset before stays unset.
  if (oldXdg) ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(RecordIdTest, DecimalAndHexIdsUpTo32Bits) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t id;
  };
  // 335544326 is 0x14000006 in decimal. 4294967296 is 2^32, one past the largest id.
  const Case cases[] = {
      {"0x14000006", true, 0x14000006},
      {"335544326", true, 335544326},
      {"0XFFFFFFFF", true, 0xFFFFFFFF},
      {"0", true, 0},
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"12ab", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t id = 0;
    EXPECT_EQ(ParseRecordId(c.text, &id), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
}

}  // namespace
}  // namespace t7::runtime
