// The repair and compaction actions on the fake platform: every step's failure, which files remain with
// what in them, and what the error record holds at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/engine.h"
#include "platform/files.h"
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
  Rewritten,  // the database as another process left it after the compaction: every row and one more
};

struct Failing {
  const char* call;
  int occurrence;
  int number;
};

struct CompactionCase {
  const char* name;
  bool database_exists;
  bool database_is_garbage;
  bool leftover_exists;
  std::vector<Failing> failures;
  std::vector<std::string> log;  // "RemoveFile T", "RemoveFile D", "CopyFileTo T D"
  Holds database;
  Holds temporary;
  int recorded;
  bool database_is_empty = false;
  const char* written_after_compaction = nullptr;  // SQL another connection runs on D after the compaction
};

// Runs the case's SQL on the database between the compaction and its replacement, as another process
// that got the file once the engine let it go.
class UpkeepWithAnotherWriter : public upkeep::Upkeep {
 public:
  UpkeepWithAnotherWriter(engine::DBEngine& engine, platform::Platform& platform, ErrorState& record,
                          const char* sql)
      : Upkeep(engine, platform, record), sql_(sql) {}

 protected:
  void BeforeReplacing(const std::string& database) override {
    if (sql_ != nullptr) {
      RunSql(database, sql_);
    }
  }

 private:
  const char* sql_;
};

constexpr int kRows = 400;
const char* const kLeftover = "resti di una compattazione precedente";
const char* const kGarbage = "questo non è un database, ma un testo qualunque";

class CompactionTable : public ::testing::TestWithParam<CompactionCase> {
 protected:
  void SetUp() override {
    database = folder.File("gestione.mdb");
    temporary = database + "~";
    RunSql(database,
           "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);"
           "CREATE INDEX ClientiNome ON Clienti(nome);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(2 * kRows) +
               ") INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('%.500c', 'x') FROM n;"
               "DELETE FROM Clienti WHERE id % 2 = 0;");
    original = ReadFileBytes(database);
  }

  // Replaces "T" and "D" in a log line with the case's real paths.
  std::string Expand(const std::string& line) const {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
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
        EXPECT_TRUE(FileExists(path));
        EXPECT_EQ(ReadFileBytes(path), "");
        break;
      case Holds::Rewritten:
        EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM Clienti"), std::to_string(kRows + 1));
        break;
      case Holds::Compacted:
        ASSERT_TRUE(FileExists(path));
        EXPECT_LT(ReadFileBytes(path).size(), original.size());
        EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM Clienti INDEXED BY ClientiNome WHERE nome > ''"),
                  std::to_string(kRows));
        EXPECT_EQ(QueryValue(path, "SELECT group_concat(nome) FROM (SELECT nome FROM Clienti WHERE id < 6)"),
                  "cliente 1,cliente 3,cliente 5");
        break;
    }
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
  if (c.database_is_garbage) {
    WriteFileBytes(database, kGarbage);
  } else if (c.database_is_empty) {
    WriteFileBytes(database, "");
  } else if (!c.database_exists) {
    std::filesystem::remove(database);
  }
  if (c.leftover_exists) {
    WriteFileBytes(temporary, kLeftover);
  }
  FakePlatform platform;
  for (const Failing& failing : c.failures) {
    platform.FailAt(failing.call, failing.number, "fallimento simulato di " + std::string(failing.call),
                    failing.occurrence);
  }
  engine::DBEngine engine;
  ErrorState record;
  record.Number = 12345;  // whatever an earlier step left; the compaction clears it before it starts
  UpkeepWithAnotherWriter(engine, platform, record, c.written_after_compaction).Compact(database);

  std::vector<std::string> expected_log;
  for (const std::string& line : c.log) {
    expected_log.push_back(Expand(line));
  }
  // Only deletes and copies: never the picker, the cursor or a message.
  EXPECT_EQ(platform.log, expected_log);
  EXPECT_EQ(record.Number, c.recorded);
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

const std::vector<std::string> kFullLog = {"RemoveFile T", "RemoveFile D", "CopyFileTo T D", "RemoveFile T"};

INSTANTIATE_TEST_SUITE_P(
    CompactionSteps, CompactionTable,
    ::testing::Values(
        CompactionCase{"Succeeds", true, false, false, {}, kFullLog, Holds::Compacted, Holds::Nothing, 0},
        CompactionCase{"DeletesAStaleTemporaryFirst",
                       true,
                       false,
                       true,
                       {},
                       kFullLog,
                       Holds::Compacted,
                       Holds::Nothing,
                       0},
        CompactionCase{"TemporaryThatCannotBeDeletedIsNeverWrittenOver",
                       true,
                       false,
                       true,
                       {{"RemoveFile", 1, 70}},
                       {"RemoveFile T"},
                       Holds::Original,
                       Holds::Leftover,
                       3204},
        CompactionCase{"CompactionFailsAndTheDatabaseIsUntouched",
                       true,
                       true,
                       false,
                       {},
                       {"RemoveFile T"},
                       Holds::Garbage,
                       Holds::Nothing,
                       3343},
        CompactionCase{"DatabaseMissingAndNoTemporary",
                       false,
                       false,
                       false,
                       {},
                       {"RemoveFile T"},
                       Holds::Nothing,
                       Holds::Nothing,
                       3024},
        CompactionCase{"DatabaseMissingKeepsATemporaryThatMayBeTheOnlyCopy",
                       false,
                       false,
                       true,
                       {},
                       {},
                       Holds::Nothing,
                       Holds::Leftover,
                       3024},
        CompactionCase{"EmptyDatabaseKeepsATemporaryThatMayBeTheOnlyCopy",
                       true,
                       false,
                       true,
                       {},
                       {},
                       Holds::Empty,
                       Holds::Leftover,
                       3343,
                       true},
        CompactionCase{"NotADatabaseKeepsATemporaryThatMayBeTheOnlyCopy",
                       true,
                       true,
                       true,
                       {},
                       {},
                       Holds::Garbage,
                       Holds::Leftover,
                       3343},
        CompactionCase{"DatabaseWrittenAfterTheCompactionIsKeptAndTheStaleCopyRemoved",
                       true,
                       false,
                       false,
                       {},
                       {"RemoveFile T", "RemoveFile T"},
                       Holds::Rewritten,
                       Holds::Nothing,
                       3045,
                       false,
                       "INSERT INTO Clienti(nome, nota) VALUES ('scritto da un altro processo', '');"},
        CompactionCase{"DatabaseThatCannotBeDeletedIsStillCopiedOver",
                       true,
                       false,
                       false,
                       {{"RemoveFile", 2, 70}},
                       {"RemoveFile T", "RemoveFile D", "CopyFileTo T D"},
                       Holds::Compacted,
                       Holds::Compacted,
                       70},
        CompactionCase{"DatabaseNotDeletedAndCopyFailedShowsTheCopy",
                       true,
                       false,
                       false,
                       {{"RemoveFile", 2, 70}, {"CopyFileTo", 1, 61}},
                       {"RemoveFile T", "RemoveFile D", "CopyFileTo T D"},
                       Holds::Original,
                       Holds::Compacted,
                       61},
        CompactionCase{"CopyFailsAndTheTemporaryIsTheOnlyCopy",
                       true,
                       false,
                       false,
                       {{"CopyFileTo", 1, 61}},
                       {"RemoveFile T", "RemoveFile D", "CopyFileTo T D"},
                       Holds::Nothing,
                       Holds::Compacted,
                       61},
        CompactionCase{"TemporaryNotDeletableAtTheEnd",
                       true,
                       false,
                       false,
                       {{"RemoveFile", 3, 75}},
                       kFullLog,
                       Holds::Compacted,
                       Holds::Compacted,
                       75}),
    [](const ::testing::TestParamInfo<CompactionCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The link stays a link, and the file it leads to is the one compacted, with the temporary file beside it.
TEST(UpkeepCompact, ThroughASymbolicLinkCompactsTheFileItLeadsTo) {
  TempFolder folder;
  std::filesystem::create_directory(folder.File("reale"));
  const std::string real = std::filesystem::canonical(folder.Path()).string() + "/reale/gestione.mdb";
  RunSql(real,
         "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nota TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
         "  INSERT INTO Clienti SELECT i, printf('%.500c', 'x') FROM n;"
         "DELETE FROM Clienti WHERE id % 2 = 0;");
  const auto size_before = std::filesystem::file_size(real);
  const std::string link = folder.File("collegamento.mdb");
  std::filesystem::create_symlink(real, link);

  FakePlatform platform;
  engine::DBEngine engine;
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Compact(link);

  EXPECT_EQ(record.Number, 0) << record.Description;
  EXPECT_EQ(platform.log,
            (std::vector<std::string>{"RemoveFile " + real + "~", "RemoveFile " + real,
                                      "CopyFileTo " + real + "~ " + real, "RemoveFile " + real + "~"}));
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), real);
  EXPECT_LT(std::filesystem::file_size(real), size_before);
  EXPECT_EQ(QueryValue(link, "SELECT count(*) FROM Clienti"), "200");
  EXPECT_FALSE(FileExists(link + "~"));
  EXPECT_FALSE(FileExists(real + "~"));
}
#endif

// Keeps a second name of the compacted copy as it stands once the engine has written it, to tell
// afterwards whether the database is that very file or a copy of it.
class UpkeepWithAWitness : public upkeep::Upkeep {
 public:
  UpkeepWithAWitness(engine::DBEngine& engine, platform::Platform& platform, ErrorState& record,
                     std::string witness)
      : Upkeep(engine, platform, record), witness_(std::move(witness)) {}

 protected:
  void BeforeReplacing(const std::string& database) override {
    std::filesystem::create_hard_link(platform::PathFromUtf8(upkeep::TemporaryPathFor(database)),
                                      platform::PathFromUtf8(witness_));
  }

 private:
  std::string witness_;
};

// On a volume with links the compacted copy itself becomes the database: its data is not written again,
// and it carries the database's permission bits.
TEST(UpkeepCompact, PutsTheCompactedCopyInPlaceWithoutWritingItAgain) {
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
  const std::string witness = folder.File("testimone");

  FakePlatform platform;
  engine::DBEngine engine;
  ErrorState record;
  UpkeepWithAWitness(engine, platform, record, witness).Compact(database);

  EXPECT_EQ(record.Number, 0) << record.Description;
  EXPECT_TRUE(platform::SameFile(database, witness));
  EXPECT_FALSE(FileExists(database + "~"));
  EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM Clienti"), "200");
#ifndef _WIN32
  struct stat status {};
  ASSERT_EQ(::stat(database.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
#endif
}

TEST(UpkeepRepair, FailureStaysInTheRecordAndNothingElseIsCalled) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  WriteFileBytes(database, kGarbage);
  FakePlatform platform;
  engine::DBEngine engine;
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Repair(database);
  EXPECT_EQ(record.Number, 3343);
  EXPECT_NE(record.Description.find(database), std::string::npos) << record.Description;
  EXPECT_TRUE(platform.log.empty());
  EXPECT_EQ(ReadFileBytes(database), kGarbage);
}

TEST(UpkeepRepair, SoundDatabaseLeavesTheRecordClear) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  RunSql(database, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  FakePlatform platform;
  engine::DBEngine engine;
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Repair(database);
  EXPECT_FALSE(record.IsSet());
  EXPECT_TRUE(platform.log.empty());
}

}  // namespace
}  // namespace collegamenti
