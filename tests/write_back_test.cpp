// The write-back in place against what other programs trust: a connection that read the database before a
// COMPATTA or a RIPARA and stayed idle must read the right rows after it and write into the right b-trees,
// in every rollback journal mode and whatever the schema cookies of the two files; the header the
// write-back leaves is the one SQLite's own in-place VACUUM leaves, field by field; and a database left
// marked by a write-back that was cut short is finished by the next run, or refused, never repaired.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
#include "engine/in_place/database_file.h"
#include "linking/attach.h"
#include "tests/support/fake_platform.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/power_cut_file_system.h"
#include "tests/support/power_cut_vfs.h"
#include "tests/support/sqlite_files.h"
#include "upkeep/upkeep.h"

namespace collegamenti {
namespace {

using engine::dbfile::ByteView;
using engine::dbfile::Field;
using engine::dbfile::Header;
using testing::FakePlatform;
using testing::FileExists;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

Header HeaderOf(const std::string& path) {
  return Header(ByteView(ReadFileBytes(path)));
}

// A connection of another program, opened before the run: it reads, then stays idle, holding no lock.
class IdleConnection {
 public:
  IdleConnection(const std::string& path, const std::string& setup) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    Exec(setup);
  }
  ~IdleConnection() { sqlite3_close_v2(db_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

  // Runs `sql`; gives the first column of its last row, or "error: ..." when it fails.
  std::string Exec(const std::string& sql) {
    std::string value;
    char* message = nullptr;
    const int result = sqlite3_exec(
        db_, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          *static_cast<std::string*>(out) = columns > 0 && values[0] != nullptr ? values[0] : "";
          return 0;
        },
        &value, &message);
    if (result != SQLITE_OK) {
      value = "error: " + std::string(message != nullptr ? message : "?");
    }
    sqlite3_free(message);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// `Clienti` (3,000 rows of 200 bytes, root page 2) and `altro` (500 rows, its root far behind), one
// more table made and dropped, and the schema cookie then set to `cookie` (0: as those statements left it).
void MakeTwoTables(const std::string& path, const char* journal_mode, int cookie) {
  RunSql(path, std::string("PRAGMA journal_mode = ") + journal_mode +
                   ";"
                   "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nota TEXT);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                   "  INSERT INTO Clienti SELECT i, printf('%.200c', 'c') FROM n;"
                   "CREATE TABLE altro(id INTEGER PRIMARY KEY, v TEXT);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
                   "  INSERT INTO altro SELECT i, 'altro ' || i FROM n;"
                   "CREATE TABLE x(a); DROP TABLE x;");
  if (cookie != 0) {
    RunSql(path, "PRAGMA schema_version = " + std::to_string(cookie));
  }
}

// 600 pseudo-random bytes over the middle of a leaf page of `Clienti`.
void DamageALeafOfClienti(const std::string& path) {
  const std::string page = QueryValue(
      path, "SELECT pageno FROM dbstat WHERE name = 'Clienti' AND pagetype = 'leaf' LIMIT 1 OFFSET 40");
  ASSERT_FALSE(page.empty());
  std::string bytes = ReadFileBytes(path);
  const std::size_t at = (std::stoul(page) - 1) * 4096 + 1500;
  std::mt19937 random(7);
  for (std::size_t i = 0; i < 600; ++i) {
    bytes[at + i] = static_cast<char>(random() & 0xff);
  }
  WriteFileBytes(path, bytes);
}

struct StaleCase {
  const char* name;
  const char* action;        // COMPATTA or RIPARA
  const char* journal_mode;  // of the file
  const char* idle_setup;    // what the other program sets on its connection before it reads
  int cookie;                // the original's schema cookie (0: as its statements left it)
};

void PrintTo(const StaleCase& c, std::ostream* out) {
  *out << c.name;
}

class StaleConnection : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleConnection, ReadsTheRightRowsAndWritesIntoTheRightTreesAfterTheRun) {
  const StaleCase& c = GetParam();
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  MakeTwoTables(database, c.journal_mode, c.cookie);
  const bool repair = std::string(c.action) == "RIPARA";
  if (repair) {
    DamageALeafOfClienti(database);
  }
  const std::uint32_t cookie_before = HeaderOf(database).Get(Field::SchemaCookie);
  const std::uint32_t counter_before = HeaderOf(database).Get(Field::ChangeCounter);

  IdleConnection other(database, c.idle_setup);
  ASSERT_EQ(other.Exec("SELECT count(*) FROM altro"), "500");

  FakePlatform platform;
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  upkeep::Upkeep upkeep(engine, platform, record);
  repair ? upkeep.Repair(database) : upkeep.Compact(database);
  if (repair) {
    ASSERT_TRUE(upkeep.RepairKeptOriginal()) << record.Description;
  } else {
    ASSERT_FALSE(record.IsSet()) << record.Description;
  }
  const Header after = HeaderOf(database);
  EXPECT_GT(after.Get(Field::SchemaCookie), cookie_before);
  EXPECT_GT(after.Get(Field::ChangeCounter), counter_before);

  EXPECT_EQ(other.Exec("SELECT count(*) FROM altro"), "500");
  EXPECT_EQ(other.Exec("SELECT v FROM altro WHERE id = 250"), "altro 250");
  EXPECT_EQ(other.Exec("INSERT INTO altro(v) VALUES ('dopo'); SELECT count(*) FROM altro"), "501");
  EXPECT_EQ(other.Exec("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(database, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM altro"), "501");
}

// Cookies of 1 to 8 take in every value the fresh file's own cookie can have here: below, equal to and
// above the original's.
std::vector<StaleCase> StaleCases() {
  std::vector<StaleCase> cases = {
      {"RepairIdleReaderCookie4", "RIPARA", "DELETE", "", 0},
      {"RepairTruncate", "RIPARA", "TRUNCATE", "", 0},
      {"RepairPersist", "RIPARA", "PERSIST", "", 0},
      {"RepairIdleMemoryJournal", "RIPARA", "DELETE", "PRAGMA journal_mode = MEMORY", 0},
      {"RepairIdleJournalOff", "RIPARA", "DELETE", "PRAGMA journal_mode = OFF", 0},
      {"RepairIdleMapped", "RIPARA", "DELETE", "PRAGMA mmap_size = 268435456", 0},
      {"CompactIdleReader", "COMPATTA", "DELETE", "", 0},
      {"CompactTruncate", "COMPATTA", "TRUNCATE", "", 0},
      {"CompactPersist", "COMPATTA", "PERSIST", "", 0},
      {"CompactIdleMemoryJournal", "COMPATTA", "DELETE", "PRAGMA journal_mode = MEMORY", 0},
      {"CompactIdleJournalOff", "COMPATTA", "DELETE", "PRAGMA journal_mode = OFF", 0},
      {"CompactIdleMapped", "COMPATTA", "DELETE", "PRAGMA mmap_size = 268435456", 0},
  };
  static const char* const kCookieNames[] = {"RepairCookie1", "RepairCookie2", "RepairCookie3",
                                             "RepairCookie5", "RepairCookie6", "RepairCookie7",
                                             "RepairCookie8", "CompactCookie1"};
  const int cookies[] = {1, 2, 3, 5, 6, 7, 8, 1};
  for (int i = 0; i < 8; ++i) {
    cases.push_back({kCookieNames[i], i == 7 ? "COMPATTA" : "RIPARA", "DELETE", "", cookies[i]});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Runs, StaleConnection, ::testing::ValuesIn(StaleCases()),
                         [](const ::testing::TestParamInfo<StaleCase>& info) { return info.param.name; });

// COMPATTA leaves the header SQLite's own VACUUM leaves in the same file: every field alike but the two a
// stale connection compares, which are above the original's in both.
TEST(WriteBackHeader, IsTheHeaderOfAnInPlaceVacuumFieldByField) {
  for (const char* setup :
       {"PRAGMA journal_mode = DELETE", "PRAGMA journal_mode = WAL", "PRAGMA auto_vacuum = FULL",
        "PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA encoding = 'UTF-16le'", "PRAGMA page_size = 1024"}) {
    SCOPED_TRACE(setup);
    TempFolder folder;
    const std::string compacted = folder.File("a.mdb");
    const std::string vacuumed = folder.File("b.mdb");
    RunSql(compacted,
           std::string(setup) +
               "; PRAGMA user_version = 42; PRAGMA application_id = 7; PRAGMA default_cache_size = 300;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX tv ON t(v);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
               "  INSERT INTO t SELECT i, printf('%.100c', 'v') FROM n;"
               "DELETE FROM t WHERE id % 2 = 0;");
    std::filesystem::copy_file(compacted, vacuumed);
    const Header before = HeaderOf(compacted);
    RunSql(vacuumed, "VACUUM");

    FakePlatform platform;
    engine::DBEngine engine(platform.Files());
    ErrorState record;
    upkeep::Upkeep(engine, platform, record).Compact(compacted);
    ASSERT_FALSE(record.IsSet()) << record.Description;

    const Header ours = HeaderOf(compacted);
    const Header theirs = HeaderOf(vacuumed);
    EXPECT_TRUE(ours.HasHeaderString());
    for (const Field field :
         {Field::PageSize, Field::WriteVersion, Field::ReadVersion, Field::ReservedBytes,
          Field::MaxPayloadFraction, Field::MinPayloadFraction, Field::LeafPayloadFraction, Field::PageCount,
          Field::FirstFreelistPage, Field::FreelistCount, Field::SchemaFormat, Field::DefaultCacheSize,
          Field::LargestRootPage, Field::TextEncoding, Field::UserVersion, Field::IncrementalVacuum,
          Field::ApplicationId, Field::SqliteVersion}) {
      EXPECT_EQ(ours.Get(field), theirs.Get(field)) << "field at offset " << static_cast<int>(field);
    }
    EXPECT_EQ(ours.Get(Field::VersionValidFor), ours.Get(Field::ChangeCounter));
    for (const Field field : {Field::ChangeCounter, Field::SchemaCookie}) {
      EXPECT_GT(ours.Get(field), before.Get(field)) << "field at offset " << static_cast<int>(field);
      EXPECT_GT(theirs.Get(field), before.Get(field)) << "field at offset " << static_cast<int>(field);
    }
    EXPECT_EQ(std::filesystem::file_size(compacted), std::filesystem::file_size(vacuumed));
    EXPECT_EQ(QueryValue(compacted, "PRAGMA integrity_check"), "ok");
  }
}

// A database as a write-back leaves it when it is cut short after its mark: `copy` is the fresh file, and
// the database's first 16 bytes carry the mark naming it.
void MarkAsWrittenBackFrom(const std::string& database, const std::string& copy) {
  const std::string fresh = ReadFileBytes(copy);
  const Header header{ByteView(fresh)};
  const auto page_size = static_cast<std::size_t>(header.PageSize());
  engine::dbfile::WriteBackMark mark;
  mark.page_count = header.Get(Field::PageCount);
  mark.fresh_checksum = engine::dbfile::Checksum(ByteView(fresh.substr(0, page_size)));
  mark.final_checksum = 1;  // no page 1 of the database matches: the copy is needed
  std::string bytes = ReadFileBytes(database);
  const auto encoded = mark.Encode();
  bytes.replace(0, encoded.size(), reinterpret_cast<const char*>(encoded.data()), encoded.size());
  WriteFileBytes(database, bytes);
}

// What each word does with a marked database, given what stands beside it.
TEST(InterruptedWriteBack, IsFinishedFromTheProvenCopyOrRefusedAndNeverRepaired) {
  enum class Beside { TheCopy, ACopyChangedSince, NoCopy };
  for (const char* word : {"COMPATTA", "RIPARA", "ALLEGALOCALE"}) {
    for (const Beside beside : {Beside::TheCopy, Beside::ACopyChangedSince, Beside::NoCopy}) {
      SCOPED_TRACE(std::string(word) + " beside " + std::to_string(static_cast<int>(beside)));
      TempFolder folder;
      const std::string database = folder.File("gestione.mdb");
      const std::string copy = database + "~";
      RunSql(database,
             "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT);"
             "INSERT INTO Clienti VALUES (1, 'uno'), (2, 'due');");
      RunSql(database, "VACUUM INTO '" + copy + "'");
      RunSql(database, "INSERT INTO Clienti VALUES (3, 'solo nel database vecchio')");
      MarkAsWrittenBackFrom(database, copy);
      if (beside == Beside::ACopyChangedSince) {
        RunSql(copy, "INSERT INTO Clienti VALUES (4, 'scritto dopo')");
      } else if (beside == Beside::NoCopy) {
        std::filesystem::remove(copy);
      }
      const std::string marked = ReadFileBytes(database);
      const std::string source = folder.File("locale.IDL");
      RunSql(source, "CREATE TABLE Articoli(id INTEGER PRIMARY KEY)");

      FakePlatform platform;
      platform.dialog_answers.push_back(source);
      engine::DBEngine engine(platform.Files());
      ErrorState record;
      upkeep::Upkeep upkeep(engine, platform, record);
      const std::string w = word;
      if (w == "COMPATTA") {
        upkeep.Compact(database);
      } else if (w == "RIPARA") {
        upkeep.Repair(database);
      } else {
        linking::Attacher attacher(engine, platform, record);
        attacher.Attach(linking::SourceKind::IDL, database);
      }

      if (beside == Beside::TheCopy) {
        EXPECT_FALSE(record.IsSet()) << record.Description;
        ASSERT_FALSE(platform.messages.empty());
        EXPECT_NE(platform.messages.front().find("è stata portata a termine ora dalla copia '" + copy + "'"),
                  std::string::npos)
            << platform.messages.front();
        EXPECT_FALSE(FileExists(copy));
        EXPECT_EQ(QueryValue(database, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(QueryValue(database, "SELECT group_concat(id) FROM Clienti"), "1,2");
        EXPECT_FALSE(FileExists(database + ".danneggiato"));
      } else {
        EXPECT_EQ(ReadFileBytes(database), marked) << "a marked database was written";
        EXPECT_FALSE(FileExists(database + ".danneggiato")) << "a marked database was repaired";
        EXPECT_FALSE(FileExists(database + ".riparazione"));
        EXPECT_EQ(beside == Beside::ACopyChangedSince, FileExists(copy));
        // An attach shows the refusal as it shows a source that does not open; the upkeep words record it.
        std::string shown = record.Description;
        if (w == "ALLEGALOCALE") {
          ASSERT_FALSE(platform.messages.empty());
          shown = platform.messages.front();
          EXPECT_EQ(shown.rfind("Errore 3343: ", 0), 0u) << shown;
        } else {
          EXPECT_EQ(record.Number, 3343);
        }
        EXPECT_NE(shown.find("si è interrotta"), std::string::npos) << shown;
        if (beside == Beside::ACopyChangedSince) {
          EXPECT_NE(shown.find("'" + copy + "'"), std::string::npos) << shown;
        }
      }
    }
  }
}

#ifndef _WIN32
// (POSIX only, as the power-cut tools it runs on.)
// A disk that fills at any write of a run, as a real disk fills (writes over bytes a file has still
// succeed): the database still opens for every program afterwards, with its rows, whatever the run then
// reports. The repair of a cut file, whose result is larger than the file, makes its room first.
TEST(FullDisk, AtAnyWriteLeavesTheDatabaseOpenToEveryProgram) {
  for (const char* word : {"COMPATTA", "RIPARA"}) {
    const bool repair = std::string(word) == "RIPARA";
    int writes_of_a_whole_run = 0;
    for (int full_from = 1; full_from <= 400; full_from += 2) {
      SCOPED_TRACE(std::string(word) + ", full from write " + std::to_string(full_from));
      TempFolder folder;
      const std::string database = folder.File("gestione.mdb");
      RunSql(database,
             "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
             "  INSERT INTO t SELECT i, printf('%.300c', 'v') || i FROM n;"
             "CREATE INDEX tv ON t(v);"
             "DELETE FROM t WHERE id % 4 = 0;");
      std::string rows = QueryValue(database, "SELECT count(*) FROM t");
      if (repair) {
        // Cut short through its index, which lies behind the rows: the repaired file, with the index made
        // again over every row, is larger than what is left.
        std::string bytes = ReadFileBytes(database);
        bytes.resize(bytes.size() * 3 / 4);
        WriteFileBytes(database, bytes);
      }
      testing::PowerCutDisk disk(folder.Path());
      testing::PowerCutFileSystem files(disk);
      testing::PowerCutVfs vfs(disk, false);
      vfs.FillFromWrite(full_from);
      FakePlatform platform;
      engine::DBEngine engine(files, engine::DatabaseLayer(vfs.Name()));
      ErrorState record;
      upkeep::Upkeep upkeep(engine, platform, record);
      repair ? upkeep.Repair(database) : upkeep.Compact(database);
      const int writes = vfs.Writes();
      if (writes < full_from) {
        writes_of_a_whole_run = writes;
        break;  // the disk never filled: every write has been tried
      }
      EXPECT_TRUE(HeaderOf(database).HasHeaderString()) << record.Description;
      // A repair that got as far as keeping the original either wrote the repaired file back whole or
      // left the database as it was, which is the cut file, for another try.
      const bool repaired = repair && FileExists(database + ".danneggiato") &&
                            ReadFileBytes(database) != ReadFileBytes(database + ".danneggiato");
      if (!repair || repaired) {
        EXPECT_EQ(QueryValue(database, "PRAGMA quick_check"), "ok") << record.Description;
      }
      if (!repair) {
        EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM t"), rows) << record.Description;
      }
    }
    EXPECT_GT(writes_of_a_whole_run, 3) << word;
  }
}
#endif

}  // namespace
}  // namespace collegamenti
