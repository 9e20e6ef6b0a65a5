// Damaged bytes of a file's first page read within their bounds: the header and cell pointers of a b-tree
// page as the database-file layer reads them (a cell count the page cannot hold, pointers and fields past
// its end), and DBEngine::RepairDatabase of small files whose header or schema page claims more than the
// page holds. Each such repair ends cleanly: the file is rebuilt (3049) with its original kept, or refused
// as no database (3343) and left as it was, or found sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "base/error_state.h"
#include "engine/engine.h"
#include "engine/in_place/database_file.h"
#include "platform/file_system.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using engine::dbfile::BtreePageHeader;
using engine::dbfile::ByteView;
using testing::FolderEntries;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

struct PageCase {
  const char* name;
  std::string bytes;  // the page as far as it is at hand
  std::size_t header_at;
  std::uint32_t type;
  std::uint32_t cells_claimed;
  std::uint32_t cells_within;
  std::uint32_t content_start;
  std::uint32_t right_child;
  std::uint32_t last_cell_at;  // the pointer of the last cell within the page, 0 when none
};

// A page of `size` bytes whose header, at `header_at`, is `header`, followed by cell pointers `pointer`.
std::string Page(std::size_t size, std::size_t header_at, const std::string& header, unsigned pointer) {
  std::string page(size, '\0');
  page.replace(header_at, header.size(), header);
  for (std::size_t at = header_at + header.size(); at + 1 < size; at += 2) {
    page[at] = static_cast<char>(pointer >> 8);
    page[at + 1] = static_cast<char>(pointer & 0xff);
  }
  return page;
}

TEST(BtreePageHeaderBounds, ReadsNothingPastThePage) {
  const PageCase cases[] = {
      {"LeafClaimingMoreCellsThanFit",
       Page(512, 0, std::string("\x0d\x00\x00\xff\xff\x01\x00\x00", 8), 0x1ff), 0, 0x0d, 0xffff,
       (512 - 8) / 2, 0x100, 0, 0x1ff},
      {"InteriorOnTheFirstPage",
       Page(512, 100, std::string("\x05\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x07", 12), 0x180), 100, 0x05,
       3, 3, 65536, 7, 0x180},
      {"HeaderCutShort", std::string("\x0d\x00\x00\x00\x09", 5), 0, 0x0d, 9, 0, 65536, 0, 0},
      {"ArrayCutInTheMiddleOfAPointer",
       Page(13, 0, std::string("\x0a\x00\x00\x00\x05\x00\x00\x00", 8), 0x0a0b), 0, 0x0a, 5, 2, 65536, 0,
       0x0a0b},
      {"NoBytesAtAll", "", 0, 0, 0, 0, 65536, 0, 0},
      {"HeaderPastTheEnd", std::string(50, '\x0d'), 100, 0, 0, 0, 65536, 0, 0},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BtreePageHeader header(ByteView(c.bytes), c.header_at);
    EXPECT_EQ(header.Type(), c.type);
    EXPECT_EQ(header.CellCount(), c.cells_claimed);
    EXPECT_EQ(header.CellsWithin(), c.cells_within);
    EXPECT_TRUE(header.CellsWithin() == 0 ||
                ByteView(c.bytes).Holds(header.CellArrayAt(), 2 * std::size_t{header.CellsWithin()}));
    EXPECT_EQ(header.ContentStart(), c.content_start);
    EXPECT_EQ(header.RightChild(), c.right_child);
    EXPECT_EQ(header.CellsWithin() == 0 ? 0u : header.CellAt(header.CellsWithin() - 1), c.last_cell_at);
    EXPECT_EQ(header.CellAt(0xffff), 0u);  // a pointer past the page reads 0
  }
}

// A small file: two tables, an index and a few rows on 1,024-byte pages.
constexpr const char* kSmallFile =
    "PRAGMA page_size = 1024;"
    "CREATE TABLE a(id INTEGER PRIMARY KEY, testo TEXT);"
    "CREATE TABLE b(x, y); CREATE INDEX bx ON b(x);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
    "  INSERT INTO a SELECT i, 'riga ' || i FROM n;"
    "INSERT INTO b SELECT id, testo FROM a;";

struct FirstPageDamage {
  const char* name;
  std::function<void(std::string& bytes)> damage;
};

void PrintTo(const FirstPageDamage& c, std::ostream* out) {
  *out << c.name;
}

void Poke(std::string& bytes, std::size_t at, const std::string& with) {
  bytes.replace(at, with.size(), with);
}

const FirstPageDamage kFirstPageDamages[] = {
    {"SchemaCellCountFFFF", [](std::string& b) { Poke(b, 103, "\xff\xff"); }},
    {"SchemaTurnedInteriorWithCellCountFFFF", [](std::string& b) { Poke(b, 100, "\x05\x00\x00\xff\xff"); }},
    {"SchemaCellPointersPastThePage", [](std::string& b) { Poke(b, 108, std::string(16, '\xff')); }},
    {"SchemaContentStartZero", [](std::string& b) { Poke(b, 105, std::string(2, '\0')); }},
    {"PageSizeDamagedAndSchemaCellCountFFFF",
     [](std::string& b) {
       Poke(b, 16, "\x0f\xff");
       Poke(b, 103, "\xff\xff");
     }},
    {"AllBytesReservedAndHeaderStringWrong",
     [](std::string& b) {
       Poke(b, 0, "X");
       Poke(b, 20, "\xff");
     }},
    {"PageSizeLargerThanTheFile",
     [](std::string& b) {
       Poke(b, 0, "X");
       Poke(b, 16, std::string("\x00\x01", 2));
     }},
    {"CutInsideTheFirstPage",
     [](std::string& b) {
       Poke(b, 103, "\xff\xff");
       b.resize(300);
     }},
};

class DamagedFirstPage : public ::testing::TestWithParam<FirstPageDamage> {};

TEST_P(DamagedFirstPage, IsRepairedOrRefusedCleanly) {
  TempFolder folder;
  const std::string path = folder.File("gestione.mdb");
  RunSql(path, kSmallFile);
  std::string damaged = ReadFileBytes(path);
  GetParam().damage(damaged);
  WriteFileBytes(path, damaged);

  try {
    engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
    EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  } catch (const Failure& failure) {
    if (failure.Number() == 3343) {
      EXPECT_EQ(ReadFileBytes(path), damaged);
      EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"gestione.mdb"});
    } else {
      EXPECT_EQ(failure.Number(), 3049) << failure.Description();
      EXPECT_EQ(ReadFileBytes(path + ".danneggiato"), damaged);
      EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RepairCases, DamagedFirstPage, ::testing::ValuesIn(kFirstPageDamages),
                         [](const ::testing::TestParamInfo<FirstPageDamage>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace collegamenti
