// DBEngine::RepairDatabase where the damage could cost the user's content or make the report say less than
// it knows: a full-text or R-tree table that cannot be made again keeps its content in a plain table named
// in the report; a damaged count of reserved bytes per page in the header is mended; the tables and
// indexes of damaged pages are named, and index entries are not counted as rows.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::QuerySql;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

// The repair's report; "" when it reported nothing.
std::string Repair(const std::string& path) {
  try {
    engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), 3049) << failure.Description();
    return failure.Description();
  }
  return "";
}

void FillPages(const std::string& path, const std::string& table, char byte) {
  const auto pages = QuerySql(path, "SELECT pageno FROM dbstat WHERE name = '" + table + "'");
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto& page : pages) {
    file.seekp(static_cast<std::streamoff>(std::stoi(page.at(0)) - 1) * 1024);
    file.write(std::string(1024, byte).data(), 1024);
  }
}

struct VirtualTableCase {
  const char* name;
  const char* module;
  const char* rows;    // the SELECT that fills t1 from n(i)
  const char* damage;  // SQL run on the file, or the name of a table whose pages are scrambled
  bool sql;
  const char* kept_in;  // where the report says the content is
  const char* check;    // a query on the repaired file that gives "300"
};

void PrintTo(const VirtualTableCase& c, std::ostream* out) {
  *out << c.name;
}

class VirtualTableContent : public ::testing::TestWithParam<VirtualTableCase> {};

TEST_P(VirtualTableContent, SurvivesATableThatCannotBeMadeAgainAndIsNamed) {
  const VirtualTableCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("gestione.mdb");
  RunSql(path, std::string("PRAGMA page_size = 1024; CREATE TABLE k(id INTEGER PRIMARY KEY, v);"
                           "INSERT INTO k VALUES (1, 'a'); CREATE VIRTUAL TABLE t1 USING ") +
                   c.module +
                   ";WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                   "  INSERT INTO t1 SELECT " +
                   c.rows + " FROM n;");
  if (c.sql) {
    RunSql(path, c.damage);
  } else {
    FillPages(path, c.damage, '\x5a');
  }
  const std::string report = Repair(path);
  EXPECT_NE(report.find("oggetti non ricreati: 't1'"), std::string::npos) << report;
  EXPECT_NE(report.find(c.kept_in), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(path, c.check), "300") << report;
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM k"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    RepairCases, VirtualTableContent,
    ::testing::Values(
        // The index's own table lost from the schema: the text still reads through the table.
        VirtualTableCase{"Fts4SegdirGone", "fts4(body)", "'parola ' || i",
                         "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = 't1_segdir';",
                         true, "il contenuto di 't1' (300 righe) è conservato in 't1_contenuto'",
                         "SELECT count(*) FROM t1_contenuto WHERE body = 'parola ' || rowid"},
        VirtualTableCase{"Fts3SegdirGone", "fts3(body)", "'parola ' || i",
                         "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = 't1_segdir';",
                         true, "in 't1_contenuto'",
                         "SELECT count(*) FROM t1_contenuto WHERE body = 'parola ' || rowid"},
        VirtualTableCase{"Fts5IdxGone", "fts5(body)", "'parola ' || i",
                         "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = 't1_idx';",
                         true, "in 't1_contenuto'",
                         "SELECT count(*) FROM t1_contenuto WHERE body = 'parola ' || rowid"},
        // An R-tree whose nodes no longer read: its own tables stay, as far as they read.
        VirtualTableCase{"RtreeNodeScrambled", "rtree(id, a, b)", "i, i, i + 1", "t1_node", false,
                         "'t1_rowid', 't1_node'", "SELECT count(*) FROM t1_rowid"},
        VirtualTableCase{"RtreeRootNodeCut", "rtree(id, a, b)", "i, i, i + 1",
                         "UPDATE t1_node SET data = x'0001' WHERE nodeno = 1;", true, "'t1_rowid', 't1_node'",
                         "SELECT count(*) FROM t1_rowid"}),
    [](const ::testing::TestParamInfo<VirtualTableCase>& info) { return std::string(info.param.name); });

// A few tables, an index and an R-tree on 1,024-byte pages, every value following from its key.
constexpr const char* kSmallFile =
    "PRAGMA page_size = 1024;"
    "CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT); CREATE INDEX cn ON c(nome);"
    "CREATE TABLE d(x, y); CREATE VIRTUAL TABLE r USING rtree(id, a, b);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
    "  INSERT INTO c SELECT i, 'cliente ' || i FROM n;"
    "INSERT INTO d SELECT id, nome FROM c WHERE id <= 500; INSERT INTO r SELECT id, id, id + 1 FROM c;";

class ReservedBytesDamaged : public ::testing::TestWithParam<int> {};

TEST_P(ReservedBytesDamaged, IsMendedAndEveryRowComesBack) {
  TempFolder folder;
  const std::string path = folder.File("gestione.mdb");
  RunSql(path, kSmallFile);
  std::string bytes = ReadFileBytes(path);
  bytes[20] = static_cast<char>(GetParam());
  WriteFileBytes(path, bytes);

  const std::string report = Repair(path);
  EXPECT_NE(report.find("byte riservati in ogni pagina"), std::string::npos) << report;
  EXPECT_EQ(report.find("righe_scartate"), std::string::npos) << report;
  EXPECT_EQ(report.find("non ricreati"), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM c WHERE nome = 'cliente ' || id"), "2000");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM d"), "500");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM r WHERE a = id AND b = id + 1"), "2000");
  EXPECT_EQ(QueryValue(path, "PRAGMA main.page_size"), "1024");
  EXPECT_EQ(ReadFileBytes(path + ".danneggiato"), bytes);
}

// Values SQLite opens the file with (and misreads every page), and values it refuses it for (fewer than
// 480 usable bytes left in a page).
INSTANTIATE_TEST_SUITE_P(RepairCases, ReservedBytesDamaged, ::testing::Values(1, 8, 32, 64, 200, 255));

TEST(RepairReport, NamesTheIndexOfAPageTheCheckBlamesAlone) {
  TempFolder folder;
  const std::string path = folder.File("gestione.mdb");
  RunSql(path, kSmallFile);
  // Two cell pointers of one leaf of the index made one: the check names only the page.
  const std::string leaf =
      QueryValue(path, "SELECT pageno FROM dbstat WHERE name = 'cn' AND pagetype = 'leaf' LIMIT 1 OFFSET 2");
  std::string bytes = ReadFileBytes(path);
  const std::size_t page = (std::stoul(leaf) - 1) * 1024;
  bytes.replace(page + 8, 2, bytes.substr(page + 10, 2));  // the first cell pointer made the second's
  WriteFileBytes(path, bytes);

  const std::string report = Repair(path);
  EXPECT_EQ(report.find("pagine danneggiate;"), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM c WHERE nome = 'cliente ' || id"), "2000");
}

TEST(RepairReport, CountsIndexEntriesFoundOffTheirTreeApartFromRows) {
  TempFolder folder;
  const std::string path = folder.File("gestione.mdb");
  RunSql(path,
         "PRAGMA page_size = 1024; CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT); CREATE INDEX cn ON "
         "c(nome);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3500)"
         "  INSERT INTO c SELECT i, 'cliente ' || i FROM n;");
  // The schema's page lost: every row and every index entry is found off its tree.
  std::string bytes = ReadFileBytes(path);
  bytes.replace(100, 924, std::string(924, '\0'));
  WriteFileBytes(path, bytes);

  const std::string report = Repair(path);
  EXPECT_NE(report.find("3500 righe ritrovate fuori dalla loro tabella"), std::string::npos) << report;
  EXPECT_NE(report.find("3500 voci senza rowid ritrovate"), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM righe_ritrovate WHERE id IS NOT NULL"), "3500");
}

}  // namespace
}  // namespace collegamenti
