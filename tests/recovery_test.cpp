// DBEngine::RepairDatabase against one table of damage patterns on a small file (a cut tail; zeroed and
// random leaf, interior and root pages of a rowid table and of a table without row ids; overflow pages;
// index pages alone; the schema page), and a seeded sweep of random bytes at random offsets: every run ends
// within seconds, the fresh file stays within its bound, and what is left is a sound file (or the
// untouched original, with a clear error).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/file_system.h"
#include "tests/support/sqlite_files.h"

namespace collegamenti {
namespace {

using testing::FolderEntries;
using testing::QuerySql;
using testing::QueryValue;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

constexpr int kPageSize = 1024;
constexpr int kClienti = 2000;
constexpr int kCodici = 2000;

// Rows whose every value follows from their key, so that any altered row shows; one row in a hundred has a
// value long enough for an overflow chain.
constexpr const char* kFixture =
    "PRAGMA page_size = 1024; PRAGMA user_version = 3;"
    "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT NOT NULL, nota TEXT, foto BLOB);"
    "CREATE INDEX ClientiNome ON Clienti(nome);"
    "CREATE TABLE Codici(codice TEXT PRIMARY KEY, valore INTEGER) WITHOUT ROWID;"
    "CREATE TABLE sys_tabledefs(name TEXT PRIMARY KEY COLLATE NOCASE, attributes INTEGER NOT NULL,"
    "  connect TEXT, source_table TEXT);"
    "INSERT INTO sys_tabledefs VALUES ('Remota', 0, ';DATABASE=/dati/remoto.IDL', 'Remota');"
    "CREATE VIEW Nomi AS SELECT nome FROM Clienti;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
    "  INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('nota %d %.60c', i, 'n'),"
    "  CASE WHEN i % 100 = 0 THEN CAST(printf('%.3000c', char(65 + i % 26)) AS BLOB) END FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
    "  INSERT INTO Codici SELECT printf('c%06d', i), i * 7 FROM n;"
    "CREATE TRIGGER Segna AFTER INSERT ON Clienti BEGIN UPDATE Clienti SET nota = 'toccata' "
    "  WHERE id = new.id; END;";

// Rows of a repaired file that are not what the original held.
constexpr const char* kAlteredClienti =
    "SELECT count(*) FROM Clienti WHERE nome IS NOT 'cliente ' || id OR nota IS NOT printf('nota %d %.60c', "
    "id, 'n') "
    "OR foto IS NOT (CASE WHEN id % 100 = 0 THEN CAST(printf('%.3000c', char(65 + id % 26)) AS BLOB) END)";
constexpr const char* kAlteredCodici =
    "SELECT count(*) FROM Codici WHERE codice IS NOT printf('c%06d', valore / 7) OR valore % 7 <> 0";

const std::string& FixtureBytes() {
  static const std::string bytes = [] {
    TempFolder folder;
    const std::string path = folder.File("modello.mdb");
    RunSql(path, kFixture);
    return ReadFileBytes(path);
  }();
  return bytes;
}

void Overwrite(std::string& bytes, std::int64_t at, const std::string& with) {
  for (std::size_t i = 0;
       i < with.size() && at + static_cast<std::int64_t>(i) < static_cast<std::int64_t>(bytes.size()); ++i) {
    bytes[static_cast<std::size_t>(at) + i] = with[i];
  }
}

// Which page of the fixture a pattern damages.
enum class Target { Leaf, Interior, Root, Overflow, SchemaPage };

struct DamagePattern {
  const char* name;
  const char* object;  // the table or index whose page is damaged; "" for a cut or the schema page
  Target target;
  int position;          // among the object's pages of that kind, in page order
  bool random;           // random bytes instead of zeros
  int cut_to_percent;    // when non-zero: the file is cut to this share of its length, nothing else
  int clienti_at_least;  // rows back in their own tables
  int codici_at_least;
  bool lost_and_found;      // rows are expected in righe_ritrovate
  bool reported;            // 3049 with a report, rather than silence
  const char* report;       // a part the report must hold
  int altered_at_most = 0;  // rows back in their table with a value cut short (a cut overflow chain)
};

void PrintTo(const DamagePattern& pattern, std::ostream* out) {
  *out << pattern.name;
}

// The page a pattern damages, from the fixture's own page map.
int PageOf(const std::string& path, const DamagePattern& pattern) {
  if (pattern.target == Target::SchemaPage) {
    return 1;
  }
  if (pattern.target == Target::Root) {
    return std::stoi(QueryValue(
        path, std::string("SELECT rootpage FROM sqlite_schema WHERE name = '") + pattern.object + "'"));
  }
  const char* kind = pattern.target == Target::Leaf       ? "leaf"
                     : pattern.target == Target::Interior ? "internal"
                                                          : "overflow";
  const auto pages = QuerySql(path, std::string("SELECT pageno FROM dbstat WHERE name = '") + pattern.object +
                                        "' AND pagetype = '" + kind +
                                        "' AND pageno <> (SELECT rootpage FROM "
                                        "sqlite_schema WHERE name = '" +
                                        pattern.object + "') ORDER BY pageno");
  return std::stoi(pages.at(static_cast<std::size_t>(pattern.position)).at(0));
}

std::string Damaged(const DamagePattern& pattern) {
  std::string bytes = FixtureBytes();
  if (pattern.cut_to_percent != 0) {
    bytes.resize(bytes.size() * static_cast<std::size_t>(pattern.cut_to_percent) / 100);
    return bytes;
  }
  TempFolder folder;
  const std::string path = folder.File("mappa.mdb");
  WriteFileBytes(path, bytes);
  const int page = PageOf(path, pattern);
  // Page 1 keeps its 100-byte file header: the schema's own b-tree page behind it is damaged.
  const int from = page == 1 ? 100 : 0;
  std::string with(static_cast<std::size_t>(kPageSize - from), '\0');
  if (pattern.random) {
    std::mt19937 random(static_cast<unsigned>(page));
    for (char& c : with) {
      c = static_cast<char>(random() & 0xff);
    }
  }
  Overwrite(bytes, static_cast<std::int64_t>(page - 1) * kPageSize + from, with);
  return bytes;
}

std::int64_t Count(const std::string& path, const std::string& table) {
  try {
    return std::stoll(QueryValue(path, "SELECT count(*) FROM " + table));
  } catch (const std::exception&) {
    return -1;
  }
}

// The side tables of the repaired file that hold no row: a repair never leaves one behind.
std::vector<std::string> EmptySideTables(const std::string& path) {
  std::vector<std::string> empty;
  for (const auto& row : QuerySql(
           path, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name LIKE '%righe_scartate%'")) {
    if (QueryValue(path, "SELECT count(*) FROM \"" + row.at(0) + "\"") == "0") {
      empty.push_back(row.at(0));
    }
  }
  return empty;
}

class DamagePatterns : public ::testing::TestWithParam<DamagePattern> {};

TEST_P(DamagePatterns, RowsComeBackWhereTheyBelongAndTheReportSaysWhatIsKnown) {
  const DamagePattern& pattern = GetParam();
  TempFolder folder;
  const std::string path = folder.File("gestione.mdb");
  const std::string damaged = Damaged(pattern);
  WriteFileBytes(path, damaged);

  std::string report;
  try {
    engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Number(), 3049) << failure.Description();
    report = failure.Description();
  }

  EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(EmptySideTables(path), std::vector<std::string>{});
  const std::int64_t clienti = Count(path, "Clienti");
  const std::int64_t codici = Count(path, "Codici");
  const std::int64_t found = Count(path, "righe_ritrovate");
  EXPECT_GE(clienti, pattern.clienti_at_least);
  EXPECT_GE(codici, pattern.codici_at_least);
  EXPECT_EQ(found > 0, pattern.lost_and_found) << found;
  // No row comes back altered in its own table, but for a value whose overflow pages are cut off with
  // the tail of the file, which nothing in the file tells apart from a short value.
  if (clienti > 0) {
    EXPECT_LE(std::stoi(QueryValue(path, kAlteredClienti)), pattern.altered_at_most);
  }
  if (codici > 0) {
    EXPECT_EQ(QueryValue(path, kAlteredCodici), "0");
  }
  if (pattern.reported) {
    EXPECT_EQ(report.rfind("Database riparato: ", 0), 0u) << report;
    EXPECT_NE(report.find(pattern.report), std::string::npos) << report;
    EXPECT_NE(report.find("l'originale danneggiato è in '" + path + ".danneggiato'"), std::string::npos)
        << report;
    // Rows with a row id are rows; what has none is told apart from them.
    const std::string rows =
        found > 0 ? QueryValue(path, "SELECT count(*) FROM righe_ritrovate WHERE id IS NOT NULL") : "0";
    if (rows != "0") {
      EXPECT_NE(report.find(rows + " righe ritrovate fuori dalla loro tabella, in 'righe_ritrovate'"),
                std::string::npos)
          << report;
    }
  } else {
    EXPECT_EQ(report, "");
  }
  // The damaged bytes are kept, byte for byte, unless the file was mended in place.
  const std::set<std::string> entries = FolderEntries(folder.Path());
  if (entries.count("gestione.mdb.danneggiato") != 0) {
    EXPECT_EQ(ReadFileBytes(path + ".danneggiato"), damaged);
  } else {
    EXPECT_FALSE(pattern.reported);
  }
  EXPECT_EQ(entries.count("gestione.mdb.riparazione"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    RecoveryCases, DamagePatterns,
    ::testing::Values(
        // Cut: Codici's pages lie at the end. The last row's long value loses its overflow pages with the
        // tail, and nothing in the file tells the cut value from a short one.
        DamagePattern{"CutTail", "", Target::Leaf, 0, false, 90, kClienti, 30, false, true,
                      "pagine danneggiate in 'Codici'", 1},
        DamagePattern{"HalfTheFileGone", "", Target::Leaf, 0, false, 50, 1100, 30, false, true,
                      "pagine danneggiate in 'Clienti', 'Codici'", 1},
        DamagePattern{"ZeroedLeaf", "Clienti", Target::Leaf, 40, false, 0, kClienti - 11, kCodici, false,
                      true, "pagine danneggiate in 'Clienti'"},
        DamagePattern{"RandomLeaf", "Clienti", Target::Leaf, 41, true, 0, kClienti - 11, kCodici, false, true,
                      "pagine danneggiate in 'Clienti'"},
        // The leaves below a damaged interior or root page are found off the tree and put back.
        DamagePattern{"ZeroedInterior", "Clienti", Target::Interior, 0, false, 0, kClienti, kCodici, false,
                      true, "pagine danneggiate in 'Clienti'"},
        DamagePattern{"RandomInterior", "Clienti", Target::Interior, 0, true, 0, kClienti, kCodici, false,
                      true, "pagine danneggiate in 'Clienti'"},
        DamagePattern{"ZeroedRoot", "Clienti", Target::Root, 0, false, 0, kClienti, kCodici, false, true,
                      "pagine danneggiate in 'Clienti'"},
        DamagePattern{"RandomRoot", "Clienti", Target::Root, 0, true, 0, kClienti, kCodici, false, true,
                      "pagine danneggiate in 'Clienti'"},
        DamagePattern{"ZeroedLeafWithoutRowIds", "Codici", Target::Leaf, 10, false, 0, kClienti, kCodici - 59,
                      false, true, "pagine danneggiate in 'Codici'"},
        DamagePattern{"RandomLeafWithoutRowIds", "Codici", Target::Leaf, 11, true, 0, kClienti, kCodici - 59,
                      false, true, "pagine danneggiate in 'Codici'"},
        // Rows of a table without row ids found off its tree stay in the lost-and-found table: their
        // records cannot be told from index entries.
        DamagePattern{"ZeroedRootWithoutRowIds", "Codici", Target::Root, 0, false, 0, kClienti, 0, true, true,
                      "1968 voci senza rowid ritrovate in 'righe_ritrovate'"},
        DamagePattern{"RandomRootWithoutRowIds", "Codici", Target::Root, 0, true, 0, kClienti, 0, true, true,
                      "pagine danneggiate in 'Codici'"},
        // A cut overflow chain: the row comes back, not as sound, beside its table.
        DamagePattern{"ZeroedOverflow", "Clienti", Target::Overflow, 3, false, 0, kClienti - 1, kCodici,
                      false, true, "1 riga danneggiata messa da parte in 'Clienti_righe_scartate'"},
        // Index pages alone: every row is still read from its table; the indexes are built again, silently.
        DamagePattern{"ZeroedIndexLeaf", "ClientiNome", Target::Leaf, 5, false, 0, kClienti, kCodici, false,
                      false, ""},
        DamagePattern{"RandomIndexLeaf", "ClientiNome", Target::Leaf, 6, true, 0, kClienti, kCodici, false,
                      false, ""},
        DamagePattern{"ZeroedIndexRoot", "ClientiNome", Target::Root, 0, false, 0, kClienti, kCodici, false,
                      false, ""},
        // The schema's page lost: the rows come back, without their tables, in the lost-and-found table.
        DamagePattern{"SchemaPage", "", Target::SchemaPage, 0, false, 0, -1, -1, true, true,
                      "pagine danneggiate nello schema del database"}),
    [](const ::testing::TestParamInfo<DamagePattern>& info) { return std::string(info.param.name); });

// How many seeds the sweep runs: a few hundred, fewer under the sanitizers and under Wine, which slow every
// run down many times. COLLEGAMENTI_REPAIR_SWEEP_SEEDS sets it.
int SweepSeeds() {
  if (const char* given = std::getenv("COLLEGAMENTI_REPAIR_SWEEP_SEEDS")) {
    return std::atoi(given);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
  return 30;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 30;
#else
  return 200;
#endif
#else
  return 200;
#endif
}

// Repairs `bytes` written as a file and checks what every repair must leave: within seconds, a sound file
// within its bound with the damaged bytes kept beside it (every virtual table usable, the application's
// writes to `writable` accepted when it came back), or the file as it was with nothing beside it.
void RepairOneSeed(const std::string& bytes, const char* writable) {
  TempFolder folder;
  const std::string path = folder.File("gestione.mdb");
  WriteFileBytes(path, bytes);

  const auto start = std::chrono::steady_clock::now();
  std::int32_t number = 0;
  std::string description;
  try {
    engine::DBEngine(platform::SystemFileSystem()).RepairDatabase(path);
  } catch (const Failure& failure) {
    number = failure.Number();
    description = failure.Description();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 20.0);

  const std::set<std::string> entries = FolderEntries(folder.Path());
  EXPECT_EQ(entries.count("gestione.mdb.riparazione"), 0u) << description;
  const bool replaced = entries.count("gestione.mdb.danneggiato") != 0;
  if (replaced) {
    // Repaired: a sound file within the bound, and the damaged bytes kept beside it.
    EXPECT_TRUE(number == 0 || (number == 3049 && description.rfind("Database riparato: ", 0) == 0))
        << number << " " << description;
    EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok") << description;
    EXPECT_EQ(EmptySideTables(path), std::vector<std::string>{}) << description;
    EXPECT_LE(static_cast<std::int64_t>(ReadFileBytes(path).size()),
              4 * static_cast<std::int64_t>(bytes.size()) + (std::int64_t{4} << 20));
    EXPECT_EQ(ReadFileBytes(path + ".danneggiato"), bytes);
  } else if (number != 0) {
    // Refused: the file as it was, nothing beside it.
    EXPECT_EQ(ReadFileBytes(path), bytes) << number << " " << description;
    EXPECT_EQ(entries, std::set<std::string>{"gestione.mdb"}) << description;
  } else {
    // Sound already, or mended in place.
    EXPECT_EQ(QueryValue(path, "PRAGMA integrity_check"), "ok");
  }
  if (replaced || number == 0) {
    for (const auto& row :
         QuerySql(path, "SELECT name FROM sqlite_schema WHERE type = 'table' AND rootpage = 0")) {
      EXPECT_NO_THROW(QueryValue(path, "SELECT count(*) FROM \"" + row.at(0) + "\"")) << row.at(0);
    }
    if (writable != nullptr && Count(path, writable) >= 0) {
      EXPECT_NO_THROW(RunSql(path, std::string("INSERT INTO ") + writable + " DEFAULT VALUES;"))
          << description;
    }
  }
}

// The sweeps run in shards, each its own test, so that CTest runs them side by side: shard k of n takes the
// seeds k + 1, k + 1 + n, k + 1 + 2n, ..., and the shards together take every seed once.
constexpr int kSweepShards = 4;

class RecoverySweep : public ::testing::TestWithParam<int> {
 protected:
  int FirstSeed() const { return GetParam() + 1; }
};

TEST_P(RecoverySweep, RandomDamageEndsSoonWithinBoundsAndLeavesASoundFileOrTheOriginal) {
  const int seeds = SweepSeeds();
  const std::string& model = FixtureBytes();
  for (int seed = FirstSeed(); seed <= seeds; seed += kSweepShards) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(static_cast<std::uint64_t>(seed));
    std::string bytes = model;
    const int hits = 1 + static_cast<int>(random() % 3);
    for (int hit = 0; hit < hits; ++hit) {
      const std::int64_t at = static_cast<std::int64_t>(random() % bytes.size());
      std::string with(1 + random() % 600, '\0');
      for (char& c : with) {
        c = static_cast<char>(random() & 0xff);
      }
      Overwrite(bytes, at, with);
    }
    if (random() % 8 == 0) {
      bytes.resize(bytes.size() - random() % (bytes.size() / 2));
    }
    RepairOneSeed(bytes, nullptr);
  }
}

// A file of another program's making: a table whose trigger feeds an R-tree, an FTS5 and an FTS4 table.
const std::string& VirtualTableFixtureBytes() {
  static const std::string bytes = [] {
    TempFolder folder;
    const std::string path = folder.File("modello.mdb");
    RunSql(
        path,
        "PRAGMA page_size = 1024;"
        "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT DEFAULT 'nuova', x REAL DEFAULT 1, y REAL DEFAULT 2);"
        "CREATE VIRTUAL TABLE r USING rtree(id, minx, maxx);"
        "CREATE VIRTUAL TABLE f USING fts5(body);"
        "CREATE VIRTUAL TABLE d USING fts4(body);"
        "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO r VALUES (new.id, new.x, new.y);"
        "  INSERT INTO f(rowid, body) VALUES (new.id, new.a); INSERT INTO d(docid, body) VALUES (new.id, "
        "new.a); END;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800)"
        "  INSERT INTO t SELECT i, 'parola ' || i || ' testo ' || (i % 37), i, i + 1 FROM n;");
    return ReadFileBytes(path);
  }();
  return bytes;
}

TEST_P(RecoverySweep, HeaderDamageAndVirtualTablesEndSoundWithEveryVirtualTableUsableOrTheOriginal) {
  const int seeds = std::max(10, SweepSeeds() / 4);
  const std::string& model = VirtualTableFixtureBytes();
  for (int seed = FirstSeed(); seed <= seeds; seed += kSweepShards) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(static_cast<std::uint64_t>(seed) + 1000);
    std::string bytes = model;
    // A few bytes of the header, and now and then a run of random bytes anywhere.
    const int hits = 1 + static_cast<int>(random() % 4);
    for (int hit = 0; hit < hits; ++hit) {
      Overwrite(bytes, static_cast<std::int64_t>(random() % 100),
                std::string(1, static_cast<char>(random())));
    }
    if (random() % 2 == 0) {
      std::string with(1 + random() % 300, '\0');
      for (char& c : with) {
        c = static_cast<char>(random() & 0xff);
      }
      Overwrite(bytes, static_cast<std::int64_t>(random() % bytes.size()), with);
    }
    RepairOneSeed(bytes, "t");
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RecoverySweep, ::testing::Range(0, kSweepShards),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Shard" + std::to_string(info.param + 1) + "Of" +
                                  std::to_string(kSweepShards);
                         });

}  // namespace
}  // namespace collegamenti
