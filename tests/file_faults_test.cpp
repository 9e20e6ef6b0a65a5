// Every file step of COMPATTA and of RIPARA failed in turn, through a file system that fails its Nth step:
// whichever step fails, the data is whole in the database or in the file kept beside it, the record says
// what happened and names the database, and no scratch file is left that could pass for a good copy.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
#include "tests/support/fake_platform.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/sqlite_files.h"
#include "upkeep/upkeep.h"

namespace collegamenti {
namespace {

using testing::FakePlatform;
using testing::FaultyFileSystem;
using testing::FileExists;
using testing::FolderEntries;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;

// The rows of `table` when the file opens read-only and passes the integrity check; -1 otherwise.
std::int64_t RowsOfSoundFile(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  std::int64_t rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW &&
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok") {
      sqlite3_stmt* count = nullptr;
      const std::string sql = std::string("SELECT count(*) FROM ") + table;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &count, nullptr) == SQLITE_OK &&
          sqlite3_step(count) == SQLITE_ROW) {
        rows = sqlite3_column_int64(count, 0);
      }
      sqlite3_finalize(count);
    }
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return rows;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

struct FaultCase {
  const char* name;
  const char* action;  // "COMPATTA" or "RIPARA"
  // Makes the database at the path.
  void (*make)(const std::string& database);
  // Checks the folder after a run whose record is `record`; `original` is the database's bytes before.
  void (*check)(const std::string& database, const std::string& original, const ErrorState& record);
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

void MakeDatabaseToCompact(const std::string& database) {
  RunSql(database,
         "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nota TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
         "  INSERT INTO Clienti SELECT i, printf('%.300c', 'x') FROM n;"
         "DELETE FROM Clienti WHERE id % 2 = 0;");
}

// The data is whole in D or T: each of them that is there is a sound database with every row, and one is.
void CheckCompaction(const std::string& database, const std::string& /*original*/, const ErrorState& record) {
  const std::string temporary = upkeep::TemporaryPathFor(database);
  const bool database_there = FileExists(database);
  const bool temporary_there = FileExists(temporary);
  EXPECT_TRUE(database_there || temporary_there);
  for (const std::string& file : {database, temporary}) {
    if (FileExists(file)) {
      EXPECT_EQ(RowsOfSoundFile(file, "Clienti"), 200) << file << " is not a whole copy of the data";
    }
  }
  if (!record.IsSet()) {
    // Only a step whose failure changes nothing may go unreported: the run then got to its end.
    EXPECT_TRUE(database_there);
    EXPECT_FALSE(temporary_there);
  }
}

// A file whose rows break its own NOT NULL, so that the repair salvages it into a fresh file.
void MakeDatabaseToRepair(const std::string& database) {
  RunSql(database,
         "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (2, NULL);"
         "PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET sql = 'CREATE TABLE t(a, b NOT NULL)' WHERE name = 't';"
         "PRAGMA writable_schema = OFF;");
}

// The damaged bytes are whole in D or beside it, and D is either those bytes or a sound repaired file.
void CheckRepair(const std::string& database, const std::string& original, const ErrorState& record) {
  const std::string kept = database + ".danneggiato";
  EXPECT_TRUE(record.IsSet());  // a salvage reports its loss even when every step succeeds
  const bool kept_there = FileExists(kept);
  if (kept_there) {
    EXPECT_EQ(ReadFileBytes(kept), original);
  }
  // One failed step never leaves the database's name empty: the original keeps it until the repaired file
  // takes it in one rename.
  ASSERT_TRUE(FileExists(database));
  if (ReadFileBytes(database) != original) {
    EXPECT_EQ(RowsOfSoundFile(database, "t"), 1);
    EXPECT_TRUE(kept_there) << "the repaired file stands without the damaged original kept beside it";
  }
}

class FileStepFails : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FileStepFails, DataStaysWholeAndTheRecordNamesTheDatabase) {
  const FaultCase& c = GetParam();
  int steps_of_a_whole_run = 0;
  for (int step = 1; step <= 64; ++step) {
    TempFolder folder;
    const std::string database = folder.File("gestione.mdb");
    c.make(database);
    const std::string original = ReadFileBytes(database);

    FaultyFileSystem files;
    files.FailStep(step);
    FakePlatform platform;
    engine::DBEngine engine(files);
    ErrorState record;
    upkeep::Upkeep upkeep(engine, platform, record);
    std::string(c.action) == "COMPATTA" ? upkeep.Compact(database) : upkeep.Repair(database);

    if (files.Steps() < step) {
      steps_of_a_whole_run = files.Steps();
      break;  // this run never got to step `step`: every step has been failed once
    }
    SCOPED_TRACE("step " + std::to_string(step) + " failed; the steps:\n" + Joined(files.Log()) +
                 "record: " + std::to_string(record.Number) + " " + record.Description);
    if (record.IsSet()) {
      EXPECT_NE(record.Description.find(database), std::string::npos);
    }
    c.check(database, original, record);
    // Nothing else beside it: no staging file of a copy, no scratch file of a repair, no lock file.
    const std::set<std::string> allowed = {"gestione.mdb", "gestione.mdb~", "gestione.mdb.danneggiato"};
    for (const std::string& entry : FolderEntries(folder.Path())) {
      EXPECT_EQ(allowed.count(entry), 1u) << entry << " left in the folder";
    }
  }
  EXPECT_GE(steps_of_a_whole_run, 4) << "the sweep did not reach the file steps";
}

INSTANTIATE_TEST_SUITE_P(
    UpkeepFileSteps, FileStepFails,
    ::testing::Values(FaultCase{"Compact", "COMPATTA", MakeDatabaseToCompact, CheckCompaction},
                      FaultCase{"Repair", "RIPARA", MakeDatabaseToRepair, CheckRepair}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The durable compound steps of the file system are made of its primitives, so a double sees each of them
// and can fail any: a copy (the fallback of a link too) or a link failed at any step leaves the destination
// as it was and nothing else beside it; not failed, each makes every one of its steps.
struct CompoundCase {
  const char* name;
  bool link_or_copy;
  bool destination_exists;  // a link never replaces a file: the link then falls back to the copy
  std::vector<std::string> steps;
};

void PrintTo(const CompoundCase& c, std::ostream* out) {
  *out << c.name;
}

class CompoundStepFails : public ::testing::TestWithParam<CompoundCase> {};

TEST_P(CompoundStepFails, LeavesTheDestinationAsItWasAndMakesEveryStep) {
  const CompoundCase& c = GetParam();
  for (int step = 1;; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    TempFolder folder;
    const std::string d = folder.File("gestione.mdb");
    const std::string t = folder.File("gestione.mdb~");
    testing::WriteFileBytes(t, "nuovo");
    if (c.destination_exists) {
      testing::WriteFileBytes(d, "vecchio");
    }
    FaultyFileSystem files;
    files.FailStep(step);
    bool failed = false;
    try {
      c.link_or_copy ? files.LinkOrCopyDurably(t, d) : files.CopyDurably(t, d);
    } catch (const Failure& failure) {
      failed = true;
      EXPECT_NE(failure.Description().find(d), std::string::npos) << failure.Description();
    }
    std::vector<std::string> names;
    for (const std::string& line : files.Log()) {
      names.push_back(line.substr(0, line.find(' ')));
    }
    SCOPED_TRACE(Joined(files.Log()));
    if (files.Steps() < step) {
      EXPECT_FALSE(failed);
      EXPECT_EQ(names, c.steps);
      EXPECT_EQ(ReadFileBytes(d), "nuovo");
      break;
    }
    // A failed link is no failure of the step: the copy takes over. Any other failed step is one.
    if (names[static_cast<std::size_t>(step) - 1] != "Link") {
      EXPECT_TRUE(failed);
      // Whole at every step: what it was until the staged copy takes its name, the copy from then on.
      const bool renamed = std::find(names.begin(), names.end(), "Rename") != names.end() &&
                           names[static_cast<std::size_t>(step) - 1] != "Rename";
      if (c.destination_exists || renamed) {
        EXPECT_EQ(ReadFileBytes(d), renamed ? "nuovo" : "vecchio");
      }
    }
    const std::set<std::string> allowed = {"gestione.mdb", "gestione.mdb~"};
    for (const std::string& entry : FolderEntries(folder.Path())) {
      EXPECT_EQ(allowed.count(entry), 1u) << entry << " left in the folder";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    DurableSteps, CompoundStepFails,
    ::testing::Values(
        CompoundCase{
            "Copy", false, true, {"CreateStaged", "CopyContents", "SyncFile", "Rename", "SyncFolderOf"}},
        CompoundCase{"LinkToAFreeName", true, false, {"Link", "SyncFile", "SyncFolderOf"}},
        CompoundCase{"LinkFallingBackToTheCopy",
                     true,
                     true,
                     {"Link", "CreateStaged", "CopyContents", "SyncFile", "Rename", "SyncFolderOf"}}),
    [](const ::testing::TestParamInfo<CompoundCase>& info) { return std::string(info.param.name); });

TEST(CompoundStep, RemoveDeletesTheNameThenSyncsItsFolder) {
  TempFolder folder;
  const std::string d = folder.File("gestione.mdb");
  testing::WriteFileBytes(d, "vecchio");
  FaultyFileSystem files;
  files.Remove(d);
  EXPECT_EQ(files.Log(), (std::vector<std::string>{"Remove " + d, "SyncFolderOf " + d}));
  EXPECT_FALSE(FileExists(d));
}

}  // namespace
}  // namespace collegamenti
