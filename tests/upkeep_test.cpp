// The repair and compaction actions on the fake platform: every step's failure, which files remain with
// what in them, and what the error record holds at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/engine.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/run_lock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sqlite_files.h"
#include "upkeep/upkeep.h"

namespace collegamenti {
namespace {

using testing::FakePlatform;
using testing::FileExists;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

// What a file holds after the action.
enum class Holds {
  Nothing,    // absent
  Original,   // the database as it was, byte for byte
  Compacted,  // a sound, smaller database with every row
  Leftover,   // the stale temporary file's bytes, untouched
  Garbage,    // the not-a-database bytes of the "not a database" case, untouched
  Empty,      // zero bytes, as a tool that opened a missing file as a new database leaves it
};

// One failure to simulate: the `occurrence`-th call of `call` fails with error `number`. The count
// starts at 1, so {"RemoveFile", 1, 70} hits the delete before the compaction and {"RemoveFile",
// 2, 75} the one after it.
struct Failing {
  const char* call;
  int occurrence;
  int number;
};

// One row of the compaction table: the files to prepare, the failures to inject, then the expected
// log, files and error number. The database flags are read in a fixed order (garbage, empty,
// missing, damaged) and the first that applies wins.
struct CompactionCase {
  const char* name;
  bool database_exists;
  bool database_is_garbage;
  bool leftover_exists;
  std::vector<Failing> failures;
  std::vector<std::string> log;  // "RemoveFile T"
  Holds database;
  Holds temporary;
  // The error number left in the record; 0 means the compaction ended without one.
  int recorded;
  // This flag and the next have defaults and come last, so that rows which don't need them can
  // leave them out.
  bool database_is_empty = false;
  bool database_is_damaged = false;  // a page of its index overwritten: it opens, and the check fails
};

// gtest prints a case by its name (and names the test after it), never as a dump of its bytes.
void PrintTo(const CompactionCase& c, std::ostream* out) {
  *out << c.name;
}

// Rows that remain in the fixture: SetUp inserts twice as many, ids 1 to 800, and deletes the even
// ones, which leaves 400 odd ids.
constexpr int kRows = 400;
const char* const kLeftover = "resti di una compattazione precedente";
// It does not begin with SQLite's header string, so SQLite refuses the file as not a database,
// unlike a file of zero bytes, which it takes for a new one.
const char* const kGarbage = "questo non è un database, ma un testo qualunque";

// The leading :: is needed here: inside collegamenti, plain `testing` means the project's own
// support namespace, while gtest's is the global one.
class CompactionTable : public ::testing::TestWithParam<CompactionCase> {
 protected:
  void SetUp() override {
    database = folder.File("gestione.mdb");
    temporary = database + "~";
    // Each note is 500 characters long, and deleting every second row leaves its space unused
    // inside the file instead of giving it back. That slack is what makes the later check for a
    // smaller file meaningful; without the DELETE a compaction would have little to gain.
    RunSql(database,
           "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);"
           "CREATE INDEX ClientiNome ON Clienti(nome);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(2 * kRows) +
               ") INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('%.500c', 'x') FROM n;"
               "DELETE FROM Clienti WHERE id % 2 = 0;");
    // The baseline for both Holds::Original (same bytes) and Holds::Compacted (fewer bytes).
    original = ReadFileBytes(database);
  }

  // Replaces "T" and "D" in a log line with the case's real paths.
  std::string Expand(const std::string& line) const {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A letter counts as a placeholder only when it stands alone, with a space before it and a
      // space or the end after it. In "RemoveFile T" the T is at index 11 of 12 with a space at
      // 10, so it is replaced; a T inside a word is copied as it is.
      const bool whole = (i + 1 == line.size() || line[i + 1] == ' ') && i > 0 && line[i - 1] == ' ';
      if (whole && line[i] == 'T') {
        out += temporary;
      } else if (whole && line[i] == 'D') {
        out += database;
      } else {
        out += line[i];
      }
    }
    return out;
  }

  // Checks one path against the expected content, whichever of the two files it is. The path goes
  // into the trace because the same check runs for the database and for the temporary file, and a
  // failure would otherwise not tell them apart.
  void ExpectHolds(const std::string& path, Holds holds) const {
    SCOPED_TRACE(path);
    switch (holds) {
      case Holds::Nothing:
        EXPECT_FALSE(FileExists(path));
        break;
      case Holds::Original:
        EXPECT_EQ(ReadFileBytes(path), original);
        break;
      case Holds::Leftover:
        EXPECT_EQ(ReadFileBytes(path), kLeftover);
        break;
      case Holds::Garbage:
        EXPECT_EQ(ReadFileBytes(path), kGarbage);
        break;
      case Holds::Empty:
        // ReadFileBytes gives "" for a missing file too, so existence has to be checked separately
        // from the empty content.
        EXPECT_TRUE(FileExists(path));
        EXPECT_EQ(ReadFileBytes(path), "");
        break;
      case Holds::Compacted:
        // ASSERT, not EXPECT: a missing file would pass the size check below as zero bytes, and
        // the queries after it open with SQLITE_OPEN_CREATE and would make the file they are meant
        // to examine.
        ASSERT_TRUE(FileExists(path));
        EXPECT_LT(ReadFileBytes(path).size(), original.size());
        EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
        // INDEXED BY makes SQLite count through ClientiNome or fail if the index is gone, and
        // every name is greater than ''. The 400 therefore shows that the index came through
        // complete, not just the table.
        EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM Clienti INDEXED BY ClientiNome WHERE nome > ''"),
                  std::to_string(kRows));
        // Ids 1, 3 and 5 are the survivors below 6, so this checks the values of the rows and not
        // only how many there are.
        EXPECT_EQ(QueryValue(path, "SELECT group_concat(nome) FROM (SELECT nome FROM Clienti WHERE id < 6)"),
                  "cliente 1,cliente 3,cliente 5");
        break;
    }
    // Checked whatever the file should hold: a journal or WAL left beside a database belongs to
    // its state, and SQLite could apply it the next time the file is opened.
    EXPECT_FALSE(FileExists(path + "-journal"));
    EXPECT_FALSE(FileExists(path + "-wal"));
  }

  TempFolder folder;
  std::string database;
  std::string temporary;
  std::string original;
};

TEST_P(CompactionTable, LeavesTheFilesAndTheRecordAsExpected) {
  const CompactionCase& c = GetParam();
  // SetUp has already made a good database, so each branch replaces, removes or damages that one;
  // a row with no special flag keeps it as it is.
  if (c.database_is_garbage) {
    WriteFileBytes(database, kGarbage);
  } else if (c.database_is_empty) {
    WriteFileBytes(database, "");
  } else if (!c.database_exists) {
    std::filesystem::remove(database);
  } else if (c.database_is_damaged) {
    // The root page number of the index locates the damage. The schema is on page 1, which is left
    // alone, so the file still opens and only a check of its content finds the fault.
    const int page =
        std::stoi(QueryValue(database, "SELECT rootpage FROM sqlite_master WHERE name = 'ClientiNome'"));
    std::string bytes = ReadFileBytes(database);
    const int page_size = std::stoi(QueryValue(database, "PRAGMA page_size"));
    // Pages are numbered from 1, so page 5 of 4096 bytes starts at offset 16384. The 64 bytes of
    // 0xff replace as many bytes at the head of the page, where the b-tree header is, and the file
    // keeps its length.
    bytes.replace(static_cast<std::size_t>(page - 1) * page_size, 64, std::string(64, '\xff'));
    WriteFileBytes(database, bytes);
    // From here on the original is the damaged file, so Holds::Original in this case means that
    // the damage was left exactly as it was found.
    original = bytes;
  }
  if (c.leftover_exists) {
    WriteFileBytes(temporary, kLeftover);
  }
  FakePlatform platform;
  // Failures are set before the action runs. The simulated text names the call, so a description
  // that carries it shows which step failed.
  for (const Failing& failing : c.failures) {
    platform.FailAt(failing.call, failing.number, "fallimento simulato di " + std::string(failing.call),
                    failing.occurrence);
  }
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  record.Number = 12345;  // whatever an earlier step left; the compaction clears it before it starts
  // Compact reports through the record instead of throwing, so the test goes straight on to the
  // log, the record and the files, whatever the outcome.
  upkeep::Upkeep(engine, platform, record).Compact(database);

  std::vector<std::string> expected_log;
  for (const std::string& line : c.log) {
    expected_log.push_back(Expand(line));
  }
  // Only deletes: never the picker, the cursor or a message.
  EXPECT_EQ(platform.log, expected_log);
  EXPECT_EQ(record.Number, c.recorded);
  // Only the presence of a description is checked here; the wording is the business of
  // CompactionMessageTable.
  if (c.recorded != 0) {
    EXPECT_FALSE(record.Description.empty());
  }
  if (c.temporary == Holds::Leftover) {
    // The operator learns where the data may be.
    EXPECT_NE(record.Description.find(temporary), std::string::npos) << record.Description;
  }
  ExpectHolds(database, c.database);
  ExpectHolds(temporary, c.temporary);
}

// The stale temporary file removed, then the compacted one once it has been written back into D.
const std::vector<std::string> kFullLog = {"RemoveFile T", "RemoveFile T"};

// The rows follow the steps in order. The first delete is requested even when no temporary file
// exists, so a plain success logs two deletes. If that delete fails, the compaction stops with
// 3204, not the simulated 70; if the last one fails, the compacted data is already in the database
// and 75 itself is recorded. When the database is missing, empty, not a database or damaged and a
// temporary file exists, the log is empty: the file is kept without a delete being tried.
INSTANTIATE_TEST_SUITE_P(
    CompactionSteps, CompactionTable,
    ::testing::Values(CompactionCase{.name = "Succeeds",
                                     .database_exists = true,
                                     .database_is_garbage = false,
                                     .leftover_exists = false,
                                     .failures = {},
                                     .log = kFullLog,
                                     .database = Holds::Compacted,
                                     .temporary = Holds::Nothing,
                                     .recorded = 0},
                      CompactionCase{.name = "DeletesAStaleTemporaryFirst",
                                     .database_exists = true,
                                     .database_is_garbage = false,
                                     .leftover_exists = true,
                                     .failures = {},
                                     .log = kFullLog,
                                     .database = Holds::Compacted,
                                     .temporary = Holds::Nothing,
                                     .recorded = 0},
                      CompactionCase{.name = "TemporaryThatCannotBeDeletedIsNeverWrittenOver",
                                     .database_exists = true,
                                     .database_is_garbage = false,
                                     .leftover_exists = true,
                                     .failures = {{"RemoveFile", 1, 70}},
                                     .log = {"RemoveFile T"},
                                     .database = Holds::Original,
                                     .temporary = Holds::Leftover,
                                     .recorded = 3204},
                      CompactionCase{.name = "CompactionFailsAndTheDatabaseIsUntouched",
                                     .database_exists = true,
                                     .database_is_garbage = true,
                                     .leftover_exists = false,
                                     .failures = {},
                                     .log = {"RemoveFile T"},
                                     .database = Holds::Garbage,
                                     .temporary = Holds::Nothing,
                                     .recorded = 3343},
                      CompactionCase{.name = "DatabaseMissingAndNoTemporary",
                                     .database_exists = false,
                                     .database_is_garbage = false,
                                     .leftover_exists = false,
                                     .failures = {},
                                     .log = {"RemoveFile T"},
                                     .database = Holds::Nothing,
                                     .temporary = Holds::Nothing,
                                     .recorded = 3024},
                      CompactionCase{.name = "DatabaseMissingKeepsATemporaryThatMayBeTheOnlyCopy",
                                     .database_exists = false,
                                     .database_is_garbage = false,
                                     .leftover_exists = true,
                                     .failures = {},
                                     .log = {},
                                     .database = Holds::Nothing,
                                     .temporary = Holds::Leftover,
                                     .recorded = 3024},
                      CompactionCase{.name = "EmptyDatabaseKeepsATemporaryThatMayBeTheOnlyCopy",
                                     .database_exists = true,
                                     .database_is_garbage = false,
                                     .leftover_exists = true,
                                     .failures = {},
                                     .log = {},
                                     .database = Holds::Empty,
                                     .temporary = Holds::Leftover,
                                     .recorded = 3343,
                                     .database_is_empty = true},
                      CompactionCase{.name = "NotADatabaseKeepsATemporaryThatMayBeTheOnlyCopy",
                                     .database_exists = true,
                                     .database_is_garbage = true,
                                     .leftover_exists = true,
                                     .failures = {},
                                     .log = {},
                                     .database = Holds::Garbage,
                                     .temporary = Holds::Leftover,
                                     .recorded = 3343},
                      CompactionCase{.name = "DamagedDatabaseKeepsATemporaryThatMayHoldItsLostRows",
                                     .database_exists = true,
                                     .database_is_garbage = false,
                                     .leftover_exists = true,
                                     .failures = {},
                                     .log = {},
                                     .database = Holds::Original,
                                     .temporary = Holds::Leftover,
                                     .recorded = 3049,
                                     .database_is_damaged = true},
                      CompactionCase{.name = "TemporaryNotDeletableAtTheEnd",
                                     .database_exists = true,
                                     .database_is_garbage = false,
                                     .leftover_exists = false,
                                     .failures = {{"RemoveFile", 2, 75}},
                                     .log = kFullLog,
                                     .database = Holds::Compacted,
                                     .temporary = Holds::Compacted,
                                     .recorded = 75}),
    [](const ::testing::TestParamInfo<CompactionCase>& info) { return std::string(info.param.name); });

// What the report says a kept file is, and where the data is, in the cases where that decides what the
// operator does next.
struct MessageCase {
  const char* name;
  bool database_exists;
  const char* leftover;  // "database": a copy of the database; "garbage": not a database; nullptr: none
  std::vector<Failing> failures;
  // The same error number can come with different texts: both rows with a missing database record
  // 3024, and only `said` and `not_said` tell them apart.
  int recorded;
  const char* said;      // the report holds this text (with T for the temporary path)
  const char* not_said;  // and never this one
};

void PrintTo(const MessageCase& c, std::ostream* out) {
  *out << c.name;
}

// The database as a write-back cut short leaves it: its header string zeroed.
void MarkLikeACutWriteBack(const std::string& database) {
  std::string bytes = ReadFileBytes(database);
  // The first 16 bytes of a SQLite file are its header string. Only they are zeroed: the length
  // and all other bytes stay, so the result differs from an empty file. The file must already hold
  // at least 16 bytes, as a database made by RunSql does.
  std::fill(bytes.begin(), bytes.begin() + 16, '\0');
  WriteFileBytes(database, bytes);
}

class CompactionMessageTable : public ::testing::TestWithParam<MessageCase> {
 protected:
  TempFolder folder;
};

// Prepares the database and what stands beside it, runs one compaction, then looks for one phrase
// in the report and for the absence of the phrase used for the other kind of file. The leftover
// must survive in every row.
TEST_P(CompactionMessageTable, SaysWhatTheKeptFileIsAndWhereTheDataIs) {
  const MessageCase& c = GetParam();
  const std::string database = folder.File("gestione.mdb");
  const std::string temporary = database + "~";
  RunSql(database, "CREATE TABLE Clienti(id INTEGER PRIMARY KEY); INSERT INTO Clienti VALUES (1), (2);");
  // The copy is taken while the database is still there and still sound. Removing or marking the
  // database first would leave nothing to copy, or a copy that is no database either.
  if (c.leftover != nullptr && std::string(c.leftover) == "database") {
    std::filesystem::copy_file(database, temporary);
  } else if (c.leftover != nullptr) {
    WriteFileBytes(temporary, kGarbage);
  }
  if (!c.database_exists) {
    std::filesystem::remove(database);
  } else if (c.leftover != nullptr && std::string(c.leftover) == "database") {
    // Reached only when the database stays and the leftover is a copy of it, so the mark is always
    // made with a whole copy standing beside the file.
    MarkLikeACutWriteBack(database);
  }
  FakePlatform platform;
  for (const Failing& failing : c.failures) {
    platform.FailAt(failing.call, failing.number, "fallimento simulato di " + std::string(failing.call),
                    failing.occurrence);
  }
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Compact(database);

  const auto expand = [&](std::string text) {
    // The quotes are part of what is searched, so no other T in the text is taken for the
    // placeholder. "La copia compattata è in 'T'" gets the quoted temporary path, while a text
    // without 'T' comes back unchanged.
    const std::string::size_type at = text.find("'T'");
    return at == std::string::npos ? text : text.replace(at, 3, "'" + temporary + "'");
  };
  EXPECT_EQ(record.Number, c.recorded) << record.Description;
  EXPECT_NE(record.Description.find(expand(c.said)), std::string::npos) << record.Description;
  EXPECT_EQ(record.Description.find(expand(c.not_said)), std::string::npos) << record.Description;
  EXPECT_TRUE(FileExists(temporary));
}

INSTANTIATE_TEST_SUITE_P(
    CompactionReports, CompactionMessageTable,
    ::testing::Values(MessageCase{"LeftoverThatIsADatabaseIsCalledTheCompactedCopy",
                                  false,
                                  "database",
                                  {},
                                  3024,
                                  "La copia compattata è in 'T'",
                                  "file temporaneo"},
                      MessageCase{"LeftoverThatIsNoDatabaseIsCalledALeftoverTemporaryFile",
                                  false,
                                  "garbage",
                                  {},
                                  3024,
                                  "È stato conservato il file temporaneo 'T'",
                                  "copia compattata"},
                      MessageCase{"DatabaseLeftMarkedByACutWriteBackNamesTheCompactedCopy",
                                  true,
                                  "database",
                                  {},
                                  3343,
                                  "La copia compattata è in 'T'",
                                  "file temporaneo"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// A run that finds another at work on the same file changes nothing: no step is taken, the leftover
// temporary file (which may be the other run's copy) stays, and the report says why.
TEST(UpkeepLock, AnotherRunAtWorkIsReportedAndNothingIsTouched) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  const std::string temporary = database + "~";
  RunSql(database, "CREATE TABLE Clienti(id INTEGER PRIMARY KEY); INSERT INTO Clienti VALUES (1);");
  const std::string original = ReadFileBytes(database);
  WriteFileBytes(temporary, kLeftover);
  // The test itself plays the other run by holding the lock on the database. The assertion
  // matters: if the lock were not held, the actions below would really work on the file and the
  // failures would point to the wrong cause.
  platform::RunLock other = platform::RunLock::TryTake(database);
  ASSERT_EQ(other.Outcome(), platform::RunLock::State::Held);

  for (const char* action : {"COMPATTA", "RIPARA"}) {
    SCOPED_TRACE(action);
    // A fresh fake and record for each action, so the second cannot pass on what the first one
    // left. The variable hides the namespace of the same name only for plain uses; in `platform::`
    // the lookup skips variables.
    FakePlatform platform;
    engine::DBEngine engine(platform.Files());
    ErrorState record;
    upkeep::Upkeep upkeep(engine, platform, record);
    // Both actions must be refused by the same lock, which is why they share one loop and one set
    // of checks.
    std::string(action) == "COMPATTA" ? upkeep.Compact(database) : upkeep.Repair(database);
    EXPECT_EQ(record.Number, 3045);
    EXPECT_NE(record.Description.find("in corso di compattazione o di riparazione"), std::string::npos)
        << record.Description;
    // Not even the delete of a stale temporary file is asked for, though in an ordinary compaction
    // it is the first step.
    EXPECT_TRUE(platform.log.empty());
    EXPECT_EQ(ReadFileBytes(database), original);
    EXPECT_EQ(ReadFileBytes(temporary), kLeftover);
  }

  // Once the other run lets go, the next one works, and nothing is left beside the database.
  other = platform::RunLock();
  // A new fake and a new record, used after the lock has been given up, so a clear record here
  // comes from this run alone.
  FakePlatform platform;
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Compact(database);
  EXPECT_EQ(record.Number, 0) << record.Description;
  EXPECT_FALSE(FileExists(temporary));
  // Counts every entry of the folder, not just the names the test knows. One means the database
  // alone: the temporary file is gone, and neither lock has left a file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(platform::PathFromUtf8(folder.Path())),
                          std::filesystem::directory_iterator()),
            1);
}

#ifndef _WIN32
// The link stays a link, and the file it leads to is the one compacted, with the temporary file beside it.
TEST(UpkeepCompact, ThroughASymbolicLinkCompactsTheFileItLeadsTo) {
  TempFolder folder;
  std::filesystem::create_directory(folder.File("reale"));
  // The system's temporary folder may itself be reached through a symbolic link. canonical()
  // resolves that, so the path is the one expected in the log and in the link's target; an
  // unresolved path could name the same file and still fail the text comparison.
  const std::string real = std::filesystem::canonical(folder.Path()).string() + "/reale/gestione.mdb";
  RunSql(real,
         "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nota TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
         "  INSERT INTO Clienti SELECT i, printf('%.500c', 'x') FROM n;"
         "DELETE FROM Clienti WHERE id % 2 = 0;");
  // Taken after half of the 400 rows have been deleted, so the file has unused space and must come
  // out smaller.
  const auto size_before = std::filesystem::file_size(real);
  const std::string link = folder.File("collegamento.mdb");
  std::filesystem::create_symlink(real, link);

  FakePlatform platform;
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Compact(link);

  EXPECT_EQ(record.Number, 0) << record.Description;
  // Both deletes name the temporary file after the real path, not the link. One beside the link
  // would be in another folder.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"RemoveFile " + real + "~", "RemoveFile " + real + "~"}));
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  // The target is compared as well, since a link that was replaced by one to another file would
  // still be a link.
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), real);
  EXPECT_LT(std::filesystem::file_size(real), size_before);
  // 200 of the 400 rows have odd ids. Reading through the link also shows that it still leads to a
  // working database.
  EXPECT_EQ(QueryValue(link, "SELECT count(*) FROM Clienti"), "200");
  EXPECT_FALSE(FileExists(link + "~"));
  EXPECT_FALSE(FileExists(real + "~"));
}
#endif

// The compacted data is written back into the database's own file: a second name made before still names
// it, and it keeps its permission bits.
TEST(UpkeepCompact, WritesTheCompactedDataIntoTheDatabasesOwnFile) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  RunSql(database,
         "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nota TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
         "  INSERT INTO Clienti SELECT i, printf('%.500c', 'x') FROM n;"
         "DELETE FROM Clienti WHERE id % 2 = 0;");
#ifndef _WIN32
  ::chmod(database.c_str(), 0640);
#endif
  const auto size_before = std::filesystem::file_size(database);
  const std::string witness = folder.File("testimone");
  // A hard link is a second name for the same file. Had the compacted copy been renamed over the
  // database, this name would still lead to the old file, and SameFile below would be false.
  std::filesystem::create_hard_link(database, witness);

  FakePlatform platform;
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Compact(database);

  EXPECT_EQ(record.Number, 0) << record.Description;
  EXPECT_TRUE(platform::SystemFileSystem().SameFile(database, witness));
  EXPECT_LT(std::filesystem::file_size(database), size_before);
  EXPECT_FALSE(FileExists(database + "~"));
  EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM Clienti"), "200");
#ifndef _WIN32
  struct stat status {};
  ASSERT_EQ(::stat(database.c_str(), &status), 0);
  // st_mode also holds the file type, which the mask 07777 removes. 0640 is set beforehand because
  // a new database usually gets 0644 under a umask of 022, so a replaced file would show up here.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
#endif
}

// A compaction's copy left beside the database by a killed run: a repair that finds the database sound
// removes it as the leftover it is; one that finds it damaged keeps it, since it may hold rows the
// database lost, and names it.
TEST(UpkeepLeftoverCopy, RepairRemovesItBesideASoundFileAndKeepsAndNamesItBesideADamagedOne) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    TempFolder folder;
    const std::string database = folder.File("gestione.mdb");
    const std::string copy = database + "~";
    RunSql(database, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (2, 'due');");
    // Copied before any damage, so the copy holds the two good rows in both rounds and only the
    // state of the database differs.
    std::filesystem::copy_file(database, copy);
    if (damaged) {
      // The row with a NULL goes in while the column still allows it; then the stored schema text
      // is changed to NOT NULL. The pages themselves stay well formed, and integrity_check finds a
      // row that breaks its own table's rule.
      RunSql(database,
             "INSERT INTO t VALUES (3, NULL); PRAGMA writable_schema = ON;"
             "UPDATE sqlite_schema SET sql = 'CREATE TABLE t(a, b NOT NULL)' WHERE name = 't';");
    }
    FakePlatform platform;
    engine::DBEngine engine(platform.Files());
    ErrorState record;
    upkeep::Upkeep(engine, platform, record).Repair(database);
    // `damaged` is the expected answer to both questions: a sound file means the copy is gone and
    // not mentioned, a damaged one means it is there and named.
    EXPECT_EQ(FileExists(copy), damaged);
    const bool named = record.Description.find("'" + copy + "'") != std::string::npos;
    EXPECT_EQ(named, damaged) << record.Description;
  }
}

// A database whose last write-back was cut short carries the mark (its header string zeroed) while a
// whole copy of the data stands beside it: neither action touches anything, and both name the copy (and
// the kept original of a repair).
TEST(UpkeepCutWriteBack, BothActionsRefuseAndNameTheCopyBesideIt) {
  // The copy of a compaction ends in "~" and that of a repair in ".riparazione". Each is tried
  // with both actions, because an action has to recognise the other's copy as well as its own.
  for (const char* copy_suffix : {"~", ".riparazione"}) {
    for (const char* action : {"COMPATTA", "RIPARA"}) {
      SCOPED_TRACE(std::string(action) + " beside " + copy_suffix);
      TempFolder folder;
      const std::string database = folder.File("gestione.mdb");
      RunSql(database, "CREATE TABLE Clienti(id INTEGER PRIMARY KEY); INSERT INTO Clienti VALUES (1), (2);");
      const std::string copy = database + copy_suffix;
      std::filesystem::copy_file(database, copy);
      const bool repaired = std::string(copy_suffix) == ".riparazione";
      if (repaired) {
        // Only a repair keeps the damaged original, so it is laid down only beside a repair's
        // copy. Its content is plain text, since the test only looks for its path in the report.
        WriteFileBytes(database + ".danneggiato", "originale conservato");
      }
      MarkLikeACutWriteBack(database);
      // Read after the mark was made: the file must stay marked, so a database restored from the
      // copy would fail the comparison below.
      const std::string marked = ReadFileBytes(database);
      const std::string copied = ReadFileBytes(copy);

      FakePlatform platform;
      engine::DBEngine engine(platform.Files());
      ErrorState record;
      upkeep::Upkeep upkeep(engine, platform, record);
      std::string(action) == "COMPATTA" ? upkeep.Compact(database) : upkeep.Repair(database);

      // This is the number a file that is no database gets too; the path of the copy in the
      // description is what sets this case apart.
      EXPECT_EQ(record.Number, 3343) << record.Description;
      EXPECT_NE(record.Description.find("'" + copy + "'"), std::string::npos) << record.Description;
      if (repaired) {
        EXPECT_NE(record.Description.find("'" + database + ".danneggiato'"), std::string::npos)
            << record.Description;
      }
      EXPECT_EQ(ReadFileBytes(database), marked);
      EXPECT_EQ(ReadFileBytes(copy), copied);
      EXPECT_TRUE(platform.messages.empty());
    }
  }
}

TEST(UpkeepRepair, FailureStaysInTheRecordAndNothingElseIsCalled) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  WriteFileBytes(database, kGarbage);
  FakePlatform platform;
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Repair(database);
  EXPECT_EQ(record.Number, 3343);
  // The description has to name the file, since the number alone would not say which one could not
  // be repaired.
  EXPECT_NE(record.Description.find(database), std::string::npos) << record.Description;
  EXPECT_TRUE(platform.log.empty());
  // The repair must give up before it writes: a file it can't read as a database keeps its bytes.
  EXPECT_EQ(ReadFileBytes(database), kGarbage);
}

TEST(UpkeepRepair, SoundDatabaseLeavesTheRecordClear) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  RunSql(database, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  FakePlatform platform;
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Repair(database);
  // Unlike a repair that loses rows, which records 3049, one that finds nothing wrong leaves no
  // error for the caller to report.
  EXPECT_FALSE(record.IsSet());
  EXPECT_TRUE(platform.log.empty());
}

#ifndef _WIN32
// Through a symbolic link the repaired file takes the place of the file the link leads to; the link stays a
// link, and the damaged original is kept beside the real file.
TEST(UpkeepRepair, FileReachedThroughASymbolicLinkIsRepairedWhereItLies) {
  TempFolder folder;
  std::filesystem::create_directory(folder.File("vera"));
  const std::string real = folder.File("vera/dati.mdb");
  const std::string link = folder.File("collegamento.mdb");
  // Rows that break the table's own NOT NULL: the file must be salvaged into a fresh copy.
  RunSql(real,
         "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (2, NULL);"
         "PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET sql = 'CREATE TABLE t(a, b NOT NULL)' WHERE name = 't';"
         "PRAGMA writable_schema = OFF;");
  // Taken once the schema has been changed and the connection closed, so it is the exact file that
  // the repair will have to set aside.
  const std::string damaged = ReadFileBytes(real);
  // The target is relative and counts from the link's own folder. Code that read it from the
  // working directory would look for a file that isn't there.
  std::filesystem::create_symlink("vera/dati.mdb", link);

  FakePlatform platform;
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Repair(link);

  // 3049 is expected even though the repair did its work: the row with the NULL can't enter the
  // new table, and the loss has to be reported.
  EXPECT_EQ(record.Number, 3049) << record.Description;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(QueryValue(link, "PRAGMA integrity_check"), "ok");
  // Of the rows (1, 'uno') and (2, NULL) only the first satisfies NOT NULL.
  EXPECT_EQ(QueryValue(real, "SELECT count(*) FROM t"), "1");
  EXPECT_FALSE(std::filesystem::is_symlink(real + ".danneggiato"));
  // Compared byte for byte, because the kept original is the one place where the lost row can
  // still be found.
  EXPECT_EQ(ReadFileBytes(real + ".danneggiato"), damaged);
  // The folder of the link must hold just what the test put there: the kept original and any
  // working file belong in "vera", beside the real database.
  EXPECT_EQ(testing::FolderEntries(folder.Path()), (std::set<std::string>{"collegamento.mdb", "vera"}));
}
#endif

}  // namespace
}  // namespace collegamenti
