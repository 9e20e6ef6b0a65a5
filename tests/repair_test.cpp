// DBEngine::RepairDatabase on real files: a sound file untouched, indexes rebuilt, every readable row of a
// damaged file salvaged with the damaged original kept beside it, a hot journal rolled back, clear errors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "tests/support/repair_files.h"
#include "tests/support/sqlite_files.h"
#include "tests/support/unprivileged.h"

namespace collegamenti {
namespace {

using testing::FileExists;
using testing::FolderEntries;
using testing::Overwrite;
using testing::PassesCheck;
using testing::QuerySql;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RepairReportingLoss;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

constexpr int kClienti = 3000;
constexpr int kCodici = 2000;
constexpr int kPageSize = 4096;

// Every object a repair must carry over: a rowid table with an index, a table without row ids, an
// AUTOINCREMENT table, the engine's catalog, a view, and a trigger that would spoil the copy if it fired.
void MakeDatabase(const std::string& path) {
  RunSql(path,
         "PRAGMA page_size = 4096; PRAGMA user_version = 3;"
         "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT NOT NULL, nota TEXT);"
         "CREATE INDEX ClientiNome ON Clienti(nome);"
         "CREATE TABLE Codici(codice TEXT PRIMARY KEY, valore INTEGER) WITHOUT ROWID;"
         "CREATE TABLE Contatori(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);" +
             testing::kCatalogDdl +
             "CREATE VIEW Nomi AS SELECT nome FROM Clienti;"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
             "  INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('nota %d %.80c', i, 'n') FROM n;"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
             "  INSERT INTO Codici SELECT printf('c%06d', i), i * 7 FROM n;"
             "INSERT INTO Contatori(v) VALUES ('uno'), ('due');"
             "INSERT INTO sys_tabledefs VALUES ('Remota', 0, ';DATABASE=/dati/remoto.IDL', 'Remota');"
             "CREATE TRIGGER Segna AFTER INSERT ON Clienti BEGIN UPDATE Clienti SET nota = 'toccata' "
             "  WHERE id = new.id; END;");
}

// Leaf pages of a table or index, with the number of cells each holds. Empty when this SQLite has no
// dbstat table.
std::vector<std::pair<int, int>> LeafPages(const std::string& path, const std::string& name) {
  std::vector<std::pair<int, int>> pages;
  try {
    for (const auto& row : QuerySql(path, "SELECT pageno, ncell FROM dbstat WHERE name = '" + name +
                                              "' AND pagetype = 'leaf' ORDER BY pageno")) {
      pages.emplace_back(std::stoi(row[0]), std::stoi(row[1]));
    }
  } catch (const std::exception&) {
    pages.clear();
  }
  return pages;
}

// What every repaired file must show: it passes the check, every row it holds is a row the original had,
// and the objects and settings beside the rows came through.
void ExpectSoundCopy(const std::string& path) {
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(path,
                       "SELECT count(*) FROM Clienti WHERE nome <> 'cliente ' || id OR "
                       "nota <> printf('nota %d %.80c', id, 'n')"),
            "0");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM Codici WHERE codice <> printf('c%06d', valore / 7)"), "0");
  EXPECT_EQ(QueryValue(path,
                       "SELECT group_concat(type || ':' || name, ' ') FROM (SELECT type, name FROM "
                       "sqlite_schema WHERE name NOT LIKE '%righe_scartate%' ORDER BY name)"),
            "table:Clienti index:ClientiNome table:Codici table:Contatori view:Nomi trigger:Segna "
            "index:sqlite_autoindex_sys_tabledefs_1 table:sqlite_sequence table:sys_tabledefs");
  EXPECT_EQ(QueryValue(path, "SELECT seq FROM sqlite_sequence WHERE name = 'Contatori'"), "2");
  EXPECT_EQ(QueryValue(path, "SELECT connect FROM sys_tabledefs WHERE name = 'Remota'"),
            ";DATABASE=/dati/remoto.IDL");
  EXPECT_EQ(QueryValue(path, "PRAGMA user_version"), "3");
  EXPECT_EQ(QueryValue(path, "PRAGMA page_size"), std::to_string(kPageSize));
  EXPECT_FALSE(FileExists(path + "-journal"));
}

class RepairFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    database = folder.File("gestione dati.mdb");
    MakeDatabase(database);
  }
  TempFolder folder;
  std::string database;
  engine::DBEngine engine{platform::SystemFileSystem()};
};

TEST_F(RepairFixture, SoundFileIsLeftAsItWas) {
  const std::string before = ReadFileBytes(database);
  const std::set<std::string> entries = FolderEntries(folder.Path());
  engine.RepairDatabase(database);
  EXPECT_EQ(ReadFileBytes(database), before);
  EXPECT_EQ(FolderEntries(folder.Path()), entries);
}

TEST_F(RepairFixture, IndexOutOfStepWithItsTableIsRebuiltInPlace) {
  // The index's stored definition now names another column than the one its entries were made from.
  RunSql(database,
         "PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET sql = 'CREATE INDEX ClientiNome ON Clienti(nota)' WHERE name = "
         "'ClientiNome';");
  ASSERT_FALSE(PassesCheck(database));
  const std::set<std::string> entries = FolderEntries(folder.Path());

  engine.RepairDatabase(database);

  EXPECT_EQ(QueryValue(database, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM Clienti"), std::to_string(kClienti));
  EXPECT_EQ(FolderEntries(folder.Path()), entries);  // mended in place: no copy kept, nothing left over
}

struct Damage {
  const char* name;
  const char* table;
  std::vector<int> leaves;  // which leaf pages of the table (by position) are damaged
  int offset;               // where in the page
  int length;
  char byte;
};

// gtest prints a case by its name (and names the test after it), never as a dump of its bytes.
void PrintTo(const Damage& c, std::ostream* out) {
  *out << c.name;
}

class DamagedPages : public RepairFixture, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedPages, EveryReadableRowIsSalvagedAndTheOriginalKept) {
  const Damage& damage = GetParam();
  const std::vector<std::pair<int, int>> leaves = LeafPages(database, damage.table);
  if (leaves.empty()) {
    GTEST_SKIP() << "this SQLite has no dbstat table";
  }
  ASSERT_GE(leaves.size(), 8u);
  int lost_at_most = 0;
  for (int position : damage.leaves) {
    // A negative position counts from the last leaf.
    const auto& leaf = leaves.at(
        static_cast<std::size_t>(position < 0 ? static_cast<int>(leaves.size()) + position : position));
    Overwrite(database, leaf.first, damage.offset,
              std::string(static_cast<std::size_t>(damage.length), damage.byte));
    lost_at_most += leaf.second;
  }
  ASSERT_FALSE(PassesCheck(database));
  const std::string damaged = ReadFileBytes(database);

  RepairReportingLoss(database);

  ExpectSoundCopy(database);
  const int total = damage.table == std::string("Clienti") ? kClienti : kCodici;
  const int other_total = damage.table == std::string("Clienti") ? kCodici : kClienti;
  const int salvaged = std::stoi(QueryValue(database, std::string("SELECT count(*) FROM ") + damage.table));
  EXPECT_GE(salvaged, total - lost_at_most);
  EXPECT_LT(salvaged, total);
  EXPECT_EQ(QueryValue(database, std::string("SELECT count(*) FROM ") +
                                     (damage.table == std::string("Clienti") ? "Codici" : "Clienti")),
            std::to_string(other_total));
  // The rows on either side of the damage are all there: nothing readable was given up. (Damaged cell
  // pointers of a table without row ids can make garbage out of a row, which is set aside.)
  if (damage.table == std::string("Clienti") || damage.offset == 0) {
    EXPECT_EQ(salvaged, total - lost_at_most);
  }
  // The damaged bytes are kept, byte for byte, beside the repaired file; nothing else is left behind.
  EXPECT_EQ(ReadFileBytes(database + ".danneggiato"), damaged);
  EXPECT_EQ(FolderEntries(folder.Path()),
            (std::set<std::string>{"gestione dati.mdb", "gestione dati.mdb.danneggiato"}));
}

INSTANTIATE_TEST_SUITE_P(
    RepairCases, DamagedPages,
    ::testing::Values(Damage{"CellPointersOfOneLeaf", "Clienti", {10}, 8, 200, '\x37'},
                      Damage{"OneLeafZeroed", "Clienti", {12}, 0, kPageSize, '\0'},
                      Damage{"TwoLeavesApart", "Clienti", {3, 30}, 0, 12, '\xff'},
                      Damage{"FirstAndLastLeaf", "Clienti", {0, -1}, 0, 12, '\xff'},
                      Damage{"LeafOfATableWithoutRowIds", "Codici", {3}, 8, 200, '\x37'},
                      Damage{"TwoLeavesApartWithoutRowIds", "Codici", {2, 6}, 0, 12, '\xff'},
                      Damage{"MiddleAndLastLeafWithoutRowIds", "Codici", {2, 5, -1}, 0, 12, '\xff'},
                      Damage{"FirstAndMiddleLeafWithoutRowIds", "Codici", {0, 3, -3}, 0, 12, '\xff'}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(RepairFixture, RepairingAgainNeverOverwritesAnEarlierKeptCopy) {
  const std::vector<std::pair<int, int>> leaves = LeafPages(database, "Clienti");
  if (leaves.empty()) {
    GTEST_SKIP() << "this SQLite has no dbstat table";
  }
  Overwrite(database, leaves[4].first, 0, std::string(12, '\xff'));
  const std::string first = ReadFileBytes(database);
  RepairReportingLoss(database);

  const std::vector<std::pair<int, int>> again = LeafPages(database, "Clienti");
  ASSERT_FALSE(again.empty());
  Overwrite(database, again[7].first, 0, std::string(12, '\xff'));
  const std::string second = ReadFileBytes(database);
  RepairReportingLoss(database);

  ExpectSoundCopy(database);
  EXPECT_EQ(ReadFileBytes(database + ".danneggiato"), first);
  EXPECT_EQ(ReadFileBytes(database + ".danneggiato-2"), second);
}

#ifndef _WIN32
TEST_F(RepairFixture, HotJournalLeftByACrashIsRolledBack) {
  // A writer that dies mid-transaction, after its changes have spilled into the file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size = 5; BEGIN; UPDATE Clienti SET nota = 'perduta';", nullptr, nullptr,
                 nullptr);
    ::_exit(0);  // no commit, no rollback, no close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(FileExists(database + "-journal"));

  engine.RepairDatabase(database);

  ExpectSoundCopy(database);
  EXPECT_EQ(QueryValue(database, "SELECT count(*) FROM Clienti"), std::to_string(kClienti));
  EXPECT_FALSE(FileExists(database + ".danneggiato"));
}
#endif

struct RepairFailure {
  const char* name;
  const char* file;   // inside the temp folder; "" is the folder itself
  const char* bytes;  // written to the file first, unless null
  int number;
};

void PrintTo(const RepairFailure& c, std::ostream* out) {
  *out << c.name;
}

class RepairFailures : public ::testing::TestWithParam<RepairFailure> {};

TEST_P(RepairFailures, ReportTheNumberAndTouchNothing) {
  const RepairFailure& c = GetParam();
  TempFolder folder;
  const std::string path = c.file[0] == '\0' ? folder.Path() : folder.File(c.file);
  if (c.bytes != nullptr) {
    WriteFileBytes(path, c.bytes);
  }
  const std::set<std::string> entries = FolderEntries(folder.Path());
  engine::DBEngine engine(platform::SystemFileSystem());
  try {
    engine.RepairDatabase(path);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), c.number) << failure.Description();
  }
  EXPECT_EQ(FolderEntries(folder.Path()), entries);
  if (c.bytes != nullptr) {
    EXPECT_EQ(ReadFileBytes(path), c.bytes);  // never "repaired" into an empty database
  }
}

INSTANTIATE_TEST_SUITE_P(
    RepairCases, RepairFailures,
    ::testing::Values(RepairFailure{"Missing", "manca.mdb", nullptr, 3024},
                      RepairFailure{"FolderMissing", "cartella/manca.mdb", nullptr, 3044},
                      RepairFailure{"AFolder", "", nullptr, 3044},
                      RepairFailure{"NotADatabase", "testo.mdb", "un testo qualunque, non un database", 3343},
                      RepairFailure{"Empty", "vuoto.mdb", "", 3343},
                      RepairFailure{"ShortHeader", "rotto.mdb", "SQLite format 3", 3343}),
    [](const ::testing::TestParamInfo<RepairFailure>& info) { return std::string(info.param.name); });

#ifndef _WIN32
TEST_F(RepairFixture, DamagedFileThatMayNotBeWrittenIsNotReplaced) {
  const std::vector<std::pair<int, int>> leaves = LeafPages(database, "Clienti");
  if (leaves.empty()) {
    GTEST_SKIP() << "this SQLite has no dbstat table";
  }
  Overwrite(database, leaves[4].first, 0, std::string(12, '\xff'));
  const std::string damaged = ReadFileBytes(database);
  ::chmod(database.c_str(), 0444);
  ::chmod(folder.Path().c_str(), 0777);  // the folder alone would let anyone replace it
  const std::set<std::string> entries = FolderEntries(folder.Path());

  EXPECT_EQ(testing::FailureNumberWithoutPrivileges(
                [&] { engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(database); }),
            3051 & 0xff);
  EXPECT_EQ(ReadFileBytes(database), damaged);
  EXPECT_EQ(FolderEntries(folder.Path()), entries);
  ::chmod(folder.Path().c_str(), 0700);
}
#endif

TEST_F(RepairFixture, FileInUseIsRefused) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; DELETE FROM Contatori;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string before = ReadFileBytes(database);
  try {
    engine.RepairDatabase(database);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), 3045) << failure.Description();
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(ReadFileBytes(database), before);
}

// Rows that can be read but that the table as defined refuses (the file's own definition says NOT NULL,
// UNIQUE or CHECK, and rows break it): they are kept in a side table of the repaired file, never dropped.
struct RefusedRows {
  const char* name;
  const char* sql;  // makes table t(a, b) whose rows break its stored definition
  const char* rows_kept;
  const char* side_table;
  const char* rows_set_aside;
};

void PrintTo(const RefusedRows& c, std::ostream* out) {
  *out << c.name;
}

class RefusedRowsSetAside : public ::testing::TestWithParam<RefusedRows> {};

TEST_P(RefusedRowsSetAside, AreKeptBesideTheTableAndReported) {
  const RefusedRows& c = GetParam();
  TempFolder folder;
#ifdef _WIN32
  const std::string path = folder.File("vincoli 't'.mdb");  // no '"' in a Windows file name
#else
  const std::string path = folder.File("vincoli \"t\".mdb");
#endif
  RunSql(path, c.sql);
  ASSERT_FALSE(PassesCheck(path));

  const std::string report = RepairReportingLoss(path);

  EXPECT_NE(report.find(" da parte in '" + std::string(c.side_table) + "'"), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  const auto rows = [&path](const std::string& table) {
    return QueryValue(path, "SELECT group_concat(a || ':' || ifnull(b, '-'), ' ') FROM (SELECT a, b FROM " +
                                table + " ORDER BY rowid)");
  };
  EXPECT_EQ(rows("t"), c.rows_kept);
  EXPECT_EQ(rows(std::string("\"") + c.side_table + "\""), c.rows_set_aside);
  EXPECT_EQ(QueryValue(path + ".danneggiato", "SELECT count(*) FROM t"), "3");
}

#define BREAK_SCHEMA(definition, index)                                                                  \
  "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = '" definition "' WHERE name = 't';" index \
  "PRAGMA writable_schema = OFF;"

INSTANTIATE_TEST_SUITE_P(
    RepairCases, RefusedRowsSetAside,
    ::testing::Values(
        RefusedRows{"NotNullAndUnique",
                    "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'primo'), (1, 'secondo'), (2, NULL);"
                    "CREATE INDEX u ON t(a);" BREAK_SCHEMA(
                        "CREATE TABLE t(a, b NOT NULL)",
                        "UPDATE sqlite_schema SET sql = 'CREATE UNIQUE INDEX u ON t(a)' WHERE name = 'u';"),
                    "1:primo", "t_righe_scartate", "1:secondo 2:-"},
        RefusedRows{
            "Check",
            "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (-1, 'meno'), (3, 'tre');" BREAK_SCHEMA(
                "CREATE TABLE t(a CHECK (a > 0), b)", ""),
            "1:uno 3:tre", "t_righe_scartate", "-1:meno"},
        RefusedRows{
            "SideNameAlreadyTaken",
            "CREATE TABLE t_righe_scartate(x); INSERT INTO t_righe_scartate VALUES ('mia');"
            "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, NULL), (2, 'due'), (3, NULL);" BREAK_SCHEMA(
                "CREATE TABLE t(a, b NOT NULL)", ""),
            "2:due", "t_righe_scartate_2", "1:- 3:-"}),
    [](const ::testing::TestParamInfo<RefusedRows>& info) { return std::string(info.param.name); });

// A file whose rows break its own NOT NULL, so that it must be salvaged into a fresh copy.
void MakeFileToSalvage(const std::string& path) {
  RunSql(path, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (2, NULL);" BREAK_SCHEMA(
                   "CREATE TABLE t(a, b NOT NULL)", ""));
}

TEST(RepairObjects, OneObjectThatCannotBeRecreatedIsLeftOutAndTheRestRepaired) {
  TempFolder folder;
  const std::string path = folder.File("oggetti.mdb");
  MakeFileToSalvage(path);
  RunSql(path,
         "CREATE TABLE w(c); INSERT INTO w VALUES (5); CREATE TABLE resta(d); INSERT INTO resta VALUES (6);"
         "PRAGMA writable_schema = ON;"
         "INSERT INTO sqlite_schema VALUES ('table', 'v', 'v', 0, 'CREATE VIRTUAL TABLE v USING manca(x)');"
         "UPDATE sqlite_schema SET sql = 'CREATE TABLE w(c COLLATE sconosciuta)' WHERE name = 'w';");

  const std::string report = RepairReportingLoss(path);

  EXPECT_NE(report.find("oggetti non ricreati: "), std::string::npos) << report;
  EXPECT_NE(report.find("'v' ("), std::string::npos) << report;
  EXPECT_NE(report.find("'w' ("), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(path, "SELECT group_concat(a) FROM t"), "1");
  EXPECT_EQ(QueryValue(path, "SELECT d FROM resta"), "6");
}

TEST(RepairObjects, ScratchFileOfAnEarlierStoppedRunIsRemovedAndKeptCopiesAreNot) {
  TempFolder folder;
  const std::string path = folder.File("ripresa.mdb");
  MakeFileToSalvage(path);
  WriteFileBytes(path + ".riparazione", "resto di una riparazione interrotta");
  WriteFileBytes(path + ".danneggiato", "copia conservata prima");

  RepairReportingLoss(path + "");

  EXPECT_EQ(FolderEntries(folder.Path()),
            (std::set<std::string>{"ripresa.mdb", "ripresa.mdb.danneggiato", "ripresa.mdb.danneggiato-2"}));
  EXPECT_EQ(ReadFileBytes(path + ".danneggiato"), "copia conservata prima");
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
}

// A write-protected file is refused, by the superuser too (whose own access check would let it write it),
// whatever the check would find: nothing is made or left beside it, and it stays byte for byte as it was.
TEST(RepairWriteProtected, IsRefusedWhoeverRunsItAndNothingIsMade) {
  const struct {
    const char* name;
    const char* sql;  // makes the file
  } cases[] = {
      {"sound", "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (2, 'due');"},
      {"index out of step",
       "CREATE TABLE t(a, b); CREATE INDEX i ON t(a); INSERT INTO t VALUES (1, 'uno'), (2, 'due');"
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX i ON t(b)' WHERE name = "
       "'i';"},
      {"rows to salvage", "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (2, NULL);" BREAK_SCHEMA(
                              "CREATE TABLE t(a, b NOT NULL)", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.File("protetto.mdb");
    RunSql(path, c.sql);
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    const std::string before = ReadFileBytes(path);
    const std::set<std::string> entries = FolderEntries(folder.Path());
    try {
      engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Number(), 3051) << failure.Description();
      EXPECT_EQ(failure.Description(), "Impossibile riparare '" + path +
                                           "': il file è di sola lettura o mancano le autorizzazioni per "
                                           "scriverlo.");
    }
    EXPECT_TRUE(ReadFileBytes(path) == before) << "the file was written";
    EXPECT_EQ(FolderEntries(folder.Path()), entries);
    std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
  }
}

// What the header carries beside the rows, which a recovered file must keep: the bytes reserved at the
// end of each page (a checksum or encryption layer keeps its own data there, and reads the file only with
// as many), the page size, the text encoding, the application's own numbers and the vacuum mode.
struct HeaderSettings {
  const char* name;
  int page_size;
  int reserved;
  const char* encoding;  // as PRAGMA encoding gives it
  int auto_vacuum;       // 0 none, 1 full, 2 incremental
};

void PrintTo(const HeaderSettings& c, std::ostream* out) {
  *out << c.name;
}

class HeaderSettingsKept : public ::testing::TestWithParam<HeaderSettings> {};

TEST_P(HeaderSettingsKept, ByTheRecoveredFile) {
  const HeaderSettings& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("impostazioni.mdb");
  constexpr int kRows = 2000;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Reserved while the file is empty, as a checksum or encryption layer does; VACUUM writes every page so.
    int reserved = c.reserved;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved);
    const std::string sql = "PRAGMA page_size = " + std::to_string(c.page_size) + "; PRAGMA encoding = '" +
                            c.encoding + "'; PRAGMA auto_vacuum = " + std::to_string(c.auto_vacuum) +
                            "; PRAGMA user_version = 41; PRAGMA application_id = 1234567;"
                            "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                            "  INSERT INTO t SELECT i, printf('riga %d %.150c', i, 'r') FROM n; VACUUM;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  const std::string made = ReadFileBytes(path);
  ASSERT_EQ(static_cast<unsigned char>(made.at(20)), c.reserved);
  const std::vector<std::pair<int, int>> leaves = LeafPages(path, "t");
  if (leaves.empty()) {
    GTEST_SKIP() << "this SQLite has no dbstat table";
  }
  ASSERT_GE(leaves.size(), 3u);
  const std::pair<int, int> leaf = leaves[1];
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(leaf.first - 1) * c.page_size);
    file.write(std::string(12, '\xff').data(), 12);
  }
  const std::string damaged = ReadFileBytes(path);
  ASSERT_FALSE(PassesCheck(path));

  RepairReportingLoss(path);

  const std::string repaired = ReadFileBytes(path);
  EXPECT_EQ(static_cast<unsigned char>(repaired.at(20)), c.reserved);
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(path, "PRAGMA page_size"), std::to_string(c.page_size));
  EXPECT_EQ(QueryValue(path, "PRAGMA encoding"), c.encoding);
  EXPECT_EQ(QueryValue(path, "PRAGMA auto_vacuum"), std::to_string(c.auto_vacuum));
  EXPECT_EQ(QueryValue(path, "PRAGMA user_version"), "41");
  EXPECT_EQ(QueryValue(path, "PRAGMA application_id"), "1234567");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM t"), std::to_string(kRows - leaf.second));
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM t WHERE a <> printf('riga %d %.150c', id, 'r')"), "0");
  EXPECT_TRUE(ReadFileBytes(path + ".danneggiato") == damaged) << "the kept copy is not the original";
}

INSTANTIATE_TEST_SUITE_P(
    RepairCases, HeaderSettingsKept,
    ::testing::Values(HeaderSettings{"ReservedBytes", 4096, 8, "UTF-8", 0},
                      HeaderSettings{"ReservedBytesOnSmallPages", 512, 32, "UTF-8", 0},
                      HeaderSettings{"Utf16LittleEndian", 4096, 0, "UTF-16le", 0},
                      HeaderSettings{"Utf16BigEndianFullVacuum", 1024, 0, "UTF-16be", 1},
                      HeaderSettings{"LargePagesIncrementalVacuum", 65536, 0, "UTF-8", 2}),
    [](const ::testing::TestParamInfo<HeaderSettings>& info) { return std::string(info.param.name); });

// Files as other programs leave them: written by a SQLite older than 3.7.0 (a header whose page count
// SQLite does not trust, which a write transaction would rewrite), or last written in the TRUNCATE or
// PERSIST journal mode with that mode's finished journal beside them. Nothing of the file is written before
// its original is kept: a sound file is left byte for byte, and the kept copy of a damaged one is the
// original's bytes; a finished journal is no write under way.
TEST(RepairForeignFiles, NothingIsWrittenBeforeTheOriginalIsKept) {
  const struct {
    const char* name;
    bool old_header;
    const char* journal_mode;
    bool damaged;
  } cases[] = {
      {"old header, sound", true, "DELETE", false},
      {"old header, damaged", true, "DELETE", true},
      {"truncate journal, damaged", false, "TRUNCATE", true},
      {"persist journal, damaged", false, "PERSIST", true},
      {"persist journal, sound", false, "PERSIST", false},
      {"log, damaged", false, "WAL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.File("altrui.mdb");
    RunSql(path, std::string("PRAGMA journal_mode = ") + c.journal_mode + ";");
    if (c.damaged) {
      MakeFileToSalvage(path);
    } else {
      RunSql(path, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'uno'), (2, 'due');");
    }
    if (c.old_header) {
      testing::MakeOldFormatHeader(path);
    }
    const std::string before = ReadFileBytes(path);
    const std::set<std::string> entries = FolderEntries(folder.Path());
    const std::string journal = ReadFileBytes(path + "-journal");

    engine::DBEngine engine(platform::SystemFileSystem());
    try {
      EXPECT_EQ(engine.RepairDatabase(path), "");
      EXPECT_FALSE(c.damaged) << "no report of the damage";
      EXPECT_EQ(ReadFileBytes(path), before);
      EXPECT_EQ(FolderEntries(folder.Path()), entries);
    } catch (const Failure& failure) {
      EXPECT_TRUE(c.damaged) << failure.Description();
      EXPECT_EQ(failure.Number(), 3049) << failure.Description();
      EXPECT_EQ(ReadFileBytes(path + ".danneggiato"), before);
      EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(QueryValue(path, "SELECT group_concat(a) FROM t"), "1");
      EXPECT_EQ(QueryValue(path, "PRAGMA journal_mode"),
                std::string(c.journal_mode) == "WAL" ? "wal" : "delete");
    }
  }
}

// When the index rebuild cannot mend the file and the full recovery brings every row back, nothing is
// lost, yet a copy of the original is left beside the file: the notice says where.
TEST(RepairForeignFiles, ARecoveryThatBringsEveryRowBackNamesTheKeptOriginal) {
  TempFolder folder;
  const std::string path = folder.File("indice.mdb");
  MakeDatabase(path);
  // The root page of the index: the rebuild must read it to drop the index, and cannot.
  const int root =
      std::stoi(QueryValue(path, "SELECT rootpage FROM sqlite_schema WHERE name = 'ClientiNome'"));
  Overwrite(path, root, 0, std::string(12, '\xff'));
  const std::string before = ReadFileBytes(path);

  const std::string notice = engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);

  EXPECT_NE(notice.find("'" + path + ".danneggiato'"), std::string::npos) << notice;
  EXPECT_EQ(ReadFileBytes(path + ".danneggiato"), before);
  ExpectSoundCopy(path);
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM Clienti"), std::to_string(kClienti));
}

}  // namespace
}  // namespace collegamenti
