// Damage to single rows: each damaged row is passed over at once and said, a cell claiming more than the
// repair may hold is one damaged cell, and a damaged cell that claims the row id of a whole row never takes
// that row out of its table.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/repair_files.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::Overwrite;
using testing::PassesCheck;
using testing::QuerySql;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RepairReportingLoss;
using testing::RunSql;
using testing::TempFolder;

constexpr int kPageSize = 4096;

// Damage to single rows of a small table whose row ids lie far apart: the repair must step past each
// damaged row at once, however large the gap before the next id, and say what it knows of it: a row whose
// overflow chain is cut comes back altered, so it is set aside, never left in its table as sound.
struct RowDamage {
  const char* name;
  const char* sql;
  void (*damage)(const std::string& path);
  const char* ids_left;
  const char* reported;
};

void PrintTo(const RowDamage& c, std::ostream* out) {
  *out << c.name;
}

// The record header of the second row on the table's only page, the first page after the schema: past
// the cell's two leading varints (payload size and row id).
void DamageSecondRecordHeader(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes.at(at)); };
  std::size_t at = kPageSize + byte(kPageSize + 10) * 256u + byte(kPageSize + 11);
  for (int varint = 0; varint < 2; ++varint) {
    while ((byte(at) & 0x80) != 0) {
      ++at;
    }
    ++at;
  }
  Overwrite(path, 2, static_cast<int>(at - kPageSize), "\x7f");
}

// The length at the start of the last row's cell on the table's only page, made to claim 1.2 GB (with
// just a few hundred bytes of it on the page, so that the cell is read in): a cell past what the repair
// holds in memory for the rest of its work.
void ClaimAHugeLastCell(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes.at(at)); };
  const int cell = byte(kPageSize + 12) * 256 + byte(kPageSize + 13);
  Overwrite(path, 2, cell, "\x84\xc9\xae\xe4\x69");
}

// The first page of the overflow chain that holds the first row's long value.
void DamageFirstOverflowPage(const std::string& path) {
  const auto pages =
      QuerySql(path, "SELECT min(pageno) FROM dbstat WHERE name = 'c' AND pagetype = 'overflow'");
  Overwrite(path, std::stoi(pages.at(0).at(0)), 0, std::string(4, '\xff'));
}

class DamagedRows : public ::testing::TestWithParam<RowDamage> {};

TEST_P(DamagedRows, EachDamagedRowIsSkippedAtOnceAndCounted) {
  const RowDamage& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("righe.mdb");
  RunSql(path,
         std::string("PRAGMA page_size = 4096; CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT);") + c.sql);
  try {
    c.damage(path);
  } catch (const std::exception&) {
    GTEST_SKIP() << "this SQLite has no dbstat table";
  }
  ASSERT_FALSE(PassesCheck(path));

  const std::string report = RepairReportingLoss(path);

  EXPECT_NE(report.find(c.reported), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(path, "SELECT group_concat(id, ' ') FROM (SELECT id FROM c ORDER BY id)"), c.ids_left);
}

INSTANTIATE_TEST_SUITE_P(
    RepairCases, DamagedRows,
    ::testing::Values(
        RowDamage{"RecordHeaderBeforeAWideGap",
                  "INSERT INTO c VALUES (1, 'uno'), (4000000000000, 'due'), (4000000000001, 'tre');",
                  DamageSecondRecordHeader, "1 4000000000001", "Database riparato: pagine danneggiate;"},
        RowDamage{"OverflowPageOfTheFirstRow",
                  "INSERT INTO c VALUES (-5, printf('%.9000c', 'x')), (7, 'sette'), (9000000000, 'nove');",
                  DamageFirstOverflowPage, "7 9000000000",
                  "; 1 riga danneggiata messa da parte in 'c_righe_scartate';"},
        RowDamage{
            "CellClaimingMoreThanMemoryHolds",
            "INSERT INTO c VALUES (1, printf('%.1500c', 'u')), (2, printf('%.1500c', 'd')), (3, 'tre');",
            ClaimAHugeLastCell, "1 2", "Database riparato: pagine danneggiate"}),
    [](const ::testing::TestParamInfo<RowDamage>& info) { return std::string(info.param.name); });

// A cell whose row id (or, in a table without row ids, primary key) was overwritten so that it claims the
// key of another cell, whole, of the same table: the whole row stays in its table, whichever of the two
// the recovery meets first, and only the damaged cell's row (the values its cell still holds) is set
// aside. Cells are named by leaf page (by position) and cell; the rows are small, so each leaf holds a few
// hundred.
struct Collision {
  const char* name;
  const char* table_sql;  // table c, 2000 rows with ids 1..2000 and nome 'riga <id>'
  int damaged_leaf;
  int damaged_cell;
  int claimed_leaf;
  int claimed_cell;
  bool without_row_id = false;  // the key is the record's first value, not the cell's row id
};

void PrintTo(const Collision& c, std::ostream* out) {
  *out << c.name;
}

// Where the key of cell `cell` of page `page` starts, and the key: the cell's row id, or, in a table
// without row ids, its record's first value, an integer of two bytes.
std::pair<std::size_t, std::int64_t> KeyOf(const std::string& bytes, int page, int cell,
                                           bool without_row_id) {
  const std::size_t base = static_cast<std::size_t>(page - 1) * kPageSize;
  const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes.at(at)); };
  const std::size_t pointer = base + 8 + 2 * static_cast<std::size_t>(cell);
  std::size_t at = base + byte(pointer) * 256u + byte(pointer + 1);
  while ((byte(at) & 0x80) != 0) {  // the payload's length
    ++at;
  }
  ++at;
  if (without_row_id) {
    EXPECT_EQ(byte(at + 1), 2u);  // the first value's type: an integer of two bytes
    const std::size_t key_at = at + byte(at);
    return {key_at, byte(key_at) * 256 + byte(key_at + 1)};
  }
  const std::size_t row_id_at = at;
  std::int64_t row_id = 0;
  for (; (byte(at) & 0x80) != 0; ++at) {
    row_id = (row_id << 7) | (byte(at) & 0x7f);
  }
  row_id = (row_id << 7) | byte(at);
  return {row_id_at, row_id};
}

class RowIdCollisions : public ::testing::TestWithParam<Collision> {};

TEST_P(RowIdCollisions, KeepTheWholeRowInItsTableAndSetTheDamagedCellAside) {
  const Collision& c = GetParam();
  TempFolder folder;
  const std::string path = folder.File("collisioni.mdb");
  RunSql(path, std::string("PRAGMA page_size = 4096;") + c.table_sql +
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                   "  INSERT INTO c SELECT i, 'riga ' || i FROM n;");
  const auto leaves = QuerySql(path,
                               "SELECT pageno FROM dbstat WHERE name = 'c' AND pagetype = 'leaf' ORDER BY "
                               "pageno");
  const std::string bytes = ReadFileBytes(path);
  const auto [at, victim] =
      KeyOf(bytes, std::stoi(leaves.at(c.damaged_leaf).at(0)), c.damaged_cell, c.without_row_id);
  const std::int64_t claimed =
      KeyOf(bytes, std::stoi(leaves.at(c.claimed_leaf).at(0)), c.claimed_cell, c.without_row_id).second;
  ASSERT_GE(victim, 128);  // a key of two bytes, overwritten by two bytes that claim the other one
  ASSERT_LT(claimed, 16384);
  const std::size_t page = at / kPageSize;
  Overwrite(path, static_cast<int>(page) + 1, static_cast<int>(at - page * kPageSize),
            c.without_row_id
                ? std::string{static_cast<char>(claimed >> 8), static_cast<char>(claimed & 0xff)}
                : std::string{static_cast<char>(0x80 | (claimed >> 7)), static_cast<char>(claimed & 0x7f)});
  ASSERT_FALSE(PassesCheck(path));

  const std::string report = RepairReportingLoss(path);

  EXPECT_NE(report.find("1 riga danneggiata messa da parte in 'c_righe_scartate'"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("messe da parte"), std::string::npos) << report;
  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  // Every row but the one whose cell was overwritten, each with its own values.
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM c WHERE nome = 'riga ' || id"), "1999");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM c"), "1999");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM c WHERE id = " + std::to_string(victim)), "0");
  EXPECT_EQ(QueryValue(path, std::string("SELECT ") + (c.without_row_id ? "id" : "_rowid_") +
                                 " || ':' || nome FROM c_righe_scartate"),
            std::to_string(claimed) + ":riga " + std::to_string(victim));
}

INSTANTIATE_TEST_SUITE_P(
    RepairCases, RowIdCollisions,
    ::testing::Values(
        Collision{"WholeRowOnAnEarlierPage", "CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT);", 3, 40, 1,
                  40},
        Collision{"WholeRowOnALaterPage", "CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT);", 1, 40, 3, 40},
        Collision{"WholeRowEarlierOnTheSamePage", "CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT);", 2, 40,
                  2, 37},
        Collision{"WholeRowLaterOnTheSamePage", "CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT);", 2, 40,
                  2, 43},
        Collision{"TableWithARowIdOfItsOwn", "CREATE TABLE c(id INTEGER, nome TEXT);", 2, 40, 2, 43},
        Collision{"WithoutRowIdKeyOfARowOnAnEarlierPage",
                  "CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT) WITHOUT ROWID;", 3, 40, 1, 40, true},
        Collision{"WithoutRowIdKeyOfARowOnALaterPage",
                  "CREATE TABLE c(id INTEGER PRIMARY KEY, nome TEXT) WITHOUT ROWID;", 1, 40, 3, 40, true},
        Collision{"WithoutRowIdDescendingKey",
                  "CREATE TABLE c(id INTEGER, nome TEXT, PRIMARY KEY(id DESC)) WITHOUT ROWID;", 1, 40, 2, 40,
                  true}),
    [](const ::testing::TestParamInfo<Collision>& info) { return std::string(info.param.name); });

// Rows found off every table (its root page zeroed) go back into the one table they can have come from,
// real numbers among their values: each comes back bit for bit, the ones that need all 17 digits, the
// extremes and infinity included.
TEST(RecoveredValues, RealNumbersComeBackBitForBit) {
  TempFolder folder;
  const std::string path = folder.File("reali.mdb");
  RunSql(
      path,
      "PRAGMA page_size = 4096; CREATE TABLE r(id INTEGER PRIMARY KEY, x REAL, nome TEXT);"
      "CREATE INDEX rnome ON r(nome);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      "  INSERT INTO r SELECT i, CASE i % 8 WHEN 0 THEN 1.0 / i WHEN 1 THEN 0.1 * i WHEN 2 THEN -2.5e-300 * i"
      "  WHEN 3 THEN 1.7976931348623157e308 WHEN 4 THEN 9e999 WHEN 5 THEN -9e999 WHEN 6 THEN "
      "4503599627370497.0"
      "  ELSE i * 1.25 END, 'nome ' || i FROM n;");
  const std::string written =
      QueryValue(path, "SELECT group_concat(printf('%!.20e', x), ' ') FROM (SELECT x FROM r ORDER BY id)");
  const int root = std::stoi(QueryValue(path, "SELECT rootpage FROM sqlite_schema WHERE name = 'r'"));
  Overwrite(path, root, 0, std::string(kPageSize, '\0'));
  ASSERT_FALSE(PassesCheck(path));

  RepairReportingLoss(path);

  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryValue(path, "SELECT count(*) FROM r"), "3000");
  EXPECT_EQ(
      QueryValue(path, "SELECT group_concat(printf('%!.20e', x), ' ') FROM (SELECT x FROM r ORDER BY id)"),
      written);
}

}  // namespace
}  // namespace collegamenti
