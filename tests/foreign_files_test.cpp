// DBEngine::RepairDatabase on files written the way other programs write them: virtual tables of every
// module the program carries (R-tree, geopoly, FTS3, FTS4, FTS5) fed by a trigger, and damage that SQLite
// itself refuses to open (a header string, page size or encoding flag gone wrong, a page count past the end,
// a garbled CREATE, a lost first page) or that only a virtual table's index shows. Each comes back with at
// least the rows SQLite's own `.recover` gets, every virtual table usable, the application's writes
// accepted, the original's bytes kept, and a report that says what happened; a file with no b-tree page at
// all is refused and left as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::FolderEntries;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

constexpr int kPageSize = 4096;
constexpr int kRows = 3000;

// A table `t` whose every insert also feeds an R-tree, an FTS5 and an FTS4 table, as a GeoPackage or a
// search catalogue does, beside an FTS3 and a geopoly table of their own.
constexpr const char* kModel =
    "PRAGMA page_size = 4096;"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, x REAL, y REAL);"
    "CREATE VIRTUAL TABLE r USING rtree(id, minx, maxx);"
    "CREATE VIRTUAL TABLE f USING fts5(body);"
    "CREATE VIRTUAL TABLE d USING fts4(body);"
    "CREATE VIRTUAL TABLE e USING fts3(body);"
    "CREATE VIRTUAL TABLE g USING geopoly(nome);"
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO r VALUES (new.id, new.x, new.y);"
    "  INSERT INTO f(rowid, body) VALUES (new.id, new.a); INSERT INTO d(docid, body) VALUES (new.id, new.a);"
    "END;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
    "  INSERT INTO t SELECT i, 'parola ' || i || ' testo ' || (i % 37), i, i + 1 FROM n;"
    "INSERT INTO e VALUES ('primo testo'), ('secondo testo');"
    "INSERT INTO g(_shape, nome) VALUES ('[[0,0],[1,0],[1,1],[0,0]]', 'quadrato');";

void Poke(std::string& bytes, std::int64_t at, const std::string& with) {
  bytes.replace(static_cast<std::size_t>(at), with.size(), with);
}

std::int64_t PageOf(const std::string& path, const std::string& sql) {
  return std::stoll(QueryValue(path, sql));
}

struct ForeignFile {
  const char* name;
  // Damages the model at `path`; gives the damaged bytes.
  std::function<std::string(const std::string& path)> damage;
  int own_rows_at_least;    // rows back in t (what .recover gets, or more)
  int found_rows_at_least;  // rows in righe_ritrovate
  bool tables_kept;         // t and its virtual tables are in the repaired file
  const char* reported;     // a part of the report
};

void PrintTo(const ForeignFile& c, std::ostream* out) {
  *out << c.name;
}

std::string Bytes(const std::string& path) {
  return ReadFileBytes(path);
}

const ForeignFile kForeignFiles[] = {
    // .recover: 2876 rows of t, every virtual table kept.
    {"LeafOfTheTableZeroed",
     [](const std::string& path) {
       const std::int64_t leaf =
           PageOf(path, "SELECT pageno FROM dbstat WHERE name = 't' AND pagetype = 'leaf' LIMIT 1 OFFSET 5");
       std::string bytes = Bytes(path);
       Poke(bytes, (leaf - 1) * kPageSize, std::string(kPageSize, '\0'));
       return bytes;
     },
     2876, 0, true, "pagine danneggiate in 't'"},
    {"PageCountPastTheEnd",
     [](const std::string& path) {
       std::string bytes = Bytes(path);
       Poke(bytes, 28, std::string("\x00\x00\x40\x00", 4));
       return bytes;
     },
     kRows, 0, true, "il file è più corto di quanto dichiara la sua intestazione"},
    // .recover gets none of t's rows: its pages belong to a table it cannot make.
    {"GarbledCreate",
     [](const std::string& path) {
       RunSql(path,
              "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE t(id INTEGER "
              "PRIMARY KEY, a TEXT, x REAL' WHERE name = 't';");
       return Bytes(path);
     },
     0, kRows, false, "'t' (la definizione salvata nel file non è valida"},
    {"HeaderStringWrong",
     [](const std::string& path) {
       std::string bytes = Bytes(path);
       Poke(bytes, 3, "X");
       return bytes;
     },
     kRows, 0, true, "intestazione del file danneggiata"},
    {"HeaderStringZeroed",
     [](const std::string& path) {
       std::string bytes = Bytes(path);
       Poke(bytes, 0, std::string(16, '\0'));
       return bytes;
     },
     kRows, 0, true, "intestazione del file danneggiata"},
    {"PageSizeNotAPowerOfTwo",
     [](const std::string& path) {
       std::string bytes = Bytes(path);
       Poke(bytes, 16, "\x0f\xff");
       return bytes;
     },
     kRows, 0, true, "intestazione del file danneggiata"},
    // .recover reads the schema as UTF-16 and gets no table at all.
    {"EncodingFlagContradictsTheSchema",
     [](const std::string& path) {
       std::string bytes = Bytes(path);
       Poke(bytes, 56, std::string("\x00\x00\x00\x02", 4));
       return bytes;
     },
     kRows, 0, true, "una codifica del testo diversa da quella dello schema"},
    // No schema left: every row goes to righe_ritrovate, grouped by the b-tree it came from.
    {"FirstPageZeroed",
     [](const std::string& path) {
       std::string bytes = Bytes(path);
       Poke(bytes, 0, std::string(kPageSize, '\0'));
       return bytes;
     },
     0, kRows, false, "pagine danneggiate nello schema del database"},
    {"FullTextIndexDamaged",
     [](const std::string& path) {
       RunSql(path, "UPDATE f_data SET block = zeroblob(length(block)) WHERE id > 10;");
       return Bytes(path);
     },
     kRows, 0, true, "indice ricostruito dal contenuto per 'f'"},
    {"RtreeIndexDamaged",
     [](const std::string& path) {
       RunSql(path, "DELETE FROM r_rowid WHERE rowid % 2 = 0;");
       return Bytes(path);
     },
     kRows, 0, true, "indice ricostruito dal contenuto per 'r'"},
};

class ForeignFiles : public ::testing::TestWithParam<ForeignFile> {};

TEST_P(ForeignFiles, ComeBackWithTheirRowsAndVirtualTablesAndTakeTheApplicationsWrites) {
  const ForeignFile& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("gestione.mdb");
  RunSql(path, kModel);
  const std::string damaged = c.damage(path);
  WriteFileBytes(path, damaged);

  std::string report;
  try {
    engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
    ADD_FAILURE() << "the repair reported nothing";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), 3049) << failure.Description();
    report = failure.Description();
  }
  EXPECT_EQ(report.rfind("Database riparato: ", 0), 0u) << report;
  EXPECT_NE(report.find(c.reported), std::string::npos) << report;
  EXPECT_EQ(ReadFileBytes(path + ".danneggiato"), damaged);
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  if (c.found_rows_at_least > 0) {
    // Rows of t are told by the b-tree they came from and their four fields.
    EXPECT_GE(std::stoi(QueryValue(path,
                                   "SELECT count(*) FROM righe_ritrovate WHERE nfield = 4 AND c1 LIKE "
                                   "'parola %'")),
              c.found_rows_at_least);
    EXPECT_EQ(QueryValue(path, "SELECT count(DISTINCT rootpgno) > 0 FROM righe_ritrovate"), "1");
  }
  if (!c.tables_kept) {
    return;
  }
  EXPECT_GE(std::stoi(QueryValue(path, "SELECT count(*) FROM t")), c.own_rows_at_least);
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM r WHERE minx >= 10 AND maxx <= 20"), "10");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM f WHERE f MATCH 'parola AND 2999'"), "1");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM d WHERE d MATCH 'testo'"), std::to_string(kRows));
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM e WHERE e MATCH 'testo'"), "2");
  EXPECT_EQ(QueryValue(path, "SELECT nome FROM g WHERE geopoly_contains_point(_shape, 0.5, 0.5)"),
            "quadrato");
  // The application goes on writing: its trigger feeds every index.
  RunSql(path, "INSERT INTO t VALUES (100000, 'nuova voce', 5000, 5001);");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM r WHERE minx = 5000"), "1");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM f WHERE f MATCH 'nuova'"), "1");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM d WHERE d MATCH 'nuova'"), "1");
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(RepairCases, ForeignFiles, ::testing::ValuesIn(kForeignFiles),
                         [](const ::testing::TestParamInfo<ForeignFile>& info) {
                           return std::string(info.param.name);
                         });

TEST(ForeignFilesUnusable, VirtualTableWithoutItsModuleGoesWithTheTriggerAndViewThatNameIt) {
  TempFolder folder;
  const std::string path = folder.File("modulo.mdb");
  RunSql(
      path,
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT); CREATE TABLE s(b); INSERT INTO t VALUES (1, 'uno');"
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO \"Manca Modulo\" VALUES (new.a); END;"
      "CREATE TRIGGER resta AFTER INSERT ON t BEGIN INSERT INTO s VALUES ('manca modulo'); END;"
      "PRAGMA writable_schema = ON;"
      "INSERT INTO sqlite_schema VALUES ('table', 'Manca Modulo', 'Manca Modulo', 0,"
      "  'CREATE VIRTUAL TABLE \"Manca Modulo\" USING sconosciuto(a)');"
      "INSERT INTO sqlite_schema VALUES ('view', 'v', 'v', 0, 'CREATE VIEW v AS SELECT * FROM "
      "[manca modulo]');"
      "INSERT INTO sqlite_schema VALUES ('view', 'w', 'w', 0, 'CREATE VIEW w AS SELECT * FROM v');"
      "PRAGMA writable_schema = OFF;"
      "UPDATE t SET a = NULL WHERE id = 1;"  // something for the repair to do: a row whose table refuses it
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = 'CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT NOT NULL)' WHERE name = "
      "'t';");
  std::string report;
  try {
    engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
  } catch (const Failure& failure) {
    report = failure.Description();
  }
  for (const char* named :
       {"'Manca Modulo' (tabella virtuale non utilizzabile", "'tr' (il trigger si riferisce",
        "'v' (la vista si riferisce", "'w' (la vista si riferisce a 'v'"}) {
    EXPECT_NE(report.find(named), std::string::npos) << named << "\n" << report;
  }
  EXPECT_EQ(report.find("'resta'"), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  RunSql(path, "INSERT INTO t VALUES (2, 'due');");
  EXPECT_EQ(QueryValue(path, "SELECT b FROM s"), "manca modulo");
}

// The rows of a table without row ids whose definition no longer parses are read off its pages, which
// carry no row id, into the lost-and-found table (the repair used to end in a crash there).
TEST(ForeignFilesGarbled, TableWithoutRowIdsHasItsRowsInTheLostAndFoundTable) {
  TempFolder folder;
  const std::string path = folder.File("codici.mdb");
  RunSql(path,
         "CREATE TABLE k(codice TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID; CREATE TABLE t(a);"
         "INSERT INTO t VALUES (1);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
         "  INSERT INTO k SELECT 'c' || i, i FROM n;"
         "PRAGMA writable_schema = ON;"
         "UPDATE sqlite_schema SET sql = 'CREATE TABLE k(codice TEXT PRIMARY KEY, v INTEGER WITHOUT ROWID' "
         "WHERE name = 'k';");
  std::string report;
  try {
    engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
  } catch (const Failure& failure) {
    report = failure.Description();
  }
  EXPECT_NE(report.find("300 righe ritrovate fuori dalla loro tabella"), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM righe_ritrovate WHERE id IS NULL AND c0 LIKE 'c%'"),
            "300");
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
}

TEST(ForeignFilesRefused, FileWithNoBtreePageIsNoDatabaseAndStaysAsItWas) {
  TempFolder folder;
  const std::string path = folder.File("finto.mdb");
  // The header string alone before bytes of no page; a sound header of a real file before the same bytes.
  RunSql(path, kModel);
  const std::string sound_header = ReadFileBytes(path).substr(0, 100);
  for (const std::string& head : {std::string("SQLite format 3") + '\0', sound_header}) {
    const std::string bytes = head + std::string(3 * kPageSize, '\x5a');
    WriteFileBytes(path, bytes);
    try {
      engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Number(), 3343) << failure.Description();
    }
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"finto.mdb"});
  }
}

}  // namespace
}  // namespace collegamenti
