// COMPATTA and RIPARA against a power cut at every sync point and a full disk or an I/O error at every
// write SQLite makes, through the power-cut tools (power_cut_disk.h, power_cut_file_system.h,
// power_cut_vfs.h): the program's own file steps and SQLite's own writes (the compacted copy, the fresh
// file, the kept original, the write-back, a rebuild of indexes) alike. After each fault the data must be
// whole in the database or in the copy beside it (for a repair: the original's bytes in the database or in
// a kept copy, the repaired rows in the database or in the fresh file), and the next run of the same
// action, through the real engine on what the disk kept, must either end well with every row or refuse,
// naming the file where the data is. A failed write is followed by a power cut: what the failure leaves
// (the data in the copy it names) must already be on disk.
//
// A run of the sweep: every sync point (and every write) in CI (CI=true); every third one elsewhere, which
// keeps a local run short. POSIX only: a cut replaces files that SQLite still holds open, which Windows does
// not allow.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "tests/support/fake_platform.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/power_cut_file_system.h"
#include "tests/support/power_cut_vfs.h"
#include "tests/support/sqlite_files.h"
#include "upkeep/upkeep.h"

namespace collegamenti {
namespace {

using testing::FileExists;
using testing::FolderEntries;
using testing::PowerCutDisk;
using testing::PowerCutFileSystem;
using testing::PowerCutVfs;
using testing::QuerySql;
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

constexpr int kPageSize = 1024;
// How many choices of the unsynced writes that land a sweep that lets some land tries at each cut.
constexpr unsigned kLandingChoices = 12;
// What a rollback journal that SQLite would play back starts with.
const std::string kJournalMagic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);

// Every sync point or write in CI, every third elsewhere (always the first and the last).
int Stride() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true" ? 1 : 3;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

// ---- What a file holds ----

// What a database file holds, read from a copy of it together with its journal or log (a hot journal is
// rolled back, a log played, as the next program to open it would), so that the file itself is never
// touched: every row of every table, as text, and whether it passes the integrity check. No rows when it
// is missing or does not open as a database.
struct Contents {
  std::optional<std::string> rows;
  bool sound = false;

  bool Holds(const std::string& expected) const { return sound && rows && *rows == expected; }
};

Contents ContentsOf(const std::string& path) {
  Contents contents;
  if (!FileExists(path)) {
    return contents;
  }
  TempFolder scratch;
  const std::string copy = scratch.File("copia.db");
  for (const char* companion : {"", "-journal", "-wal"}) {
    if (FileExists(path + companion)) {
      WriteFileBytes(copy + companion, ReadFileBytes(path + companion));
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return contents;
  }
  const auto each_row = [db](const std::string& sql, auto&& take) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return false;
    }
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
      take(statement);
    }
    sqlite3_finalize(statement);
    return stepped == SQLITE_DONE;
  };
  std::string verdict;
  each_row("PRAGMA integrity_check",
           [&](sqlite3_stmt* row) { verdict += reinterpret_cast<const char*>(sqlite3_column_text(row, 0)); });
  contents.sound = verdict == "ok";
  std::vector<std::string> tables;
  std::string rows;
  bool read = each_row(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
      [&](sqlite3_stmt* row) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
      });
  for (const std::string& table : tables) {
    rows += "[" + table + "]\n";
    read = read && each_row("SELECT * FROM \"" + table + "\" ORDER BY rowid", [&](sqlite3_stmt* row) {
             for (int column = 0; column < sqlite3_column_count(row); ++column) {
               const unsigned char* text = sqlite3_column_text(row, column);
               rows += (column == 0 ? "" : "|") +
                       (text == nullptr ? std::string("NULL") : reinterpret_cast<const char*>(text));
             }
             rows += "\n";
           });
  }
  sqlite3_close(db);
  if (read && !tables.empty()) {
    contents.rows = std::move(rows);
  }
  return contents;
}

// ---- The cases ----

enum class Action { Compact, Recover, Reindex };

// What of SQLite's unsynced writes reaches the disk at a cut: none; the last one of each file, torn; each
// one or not, as a seeded choice has it; or every one but the oldest of each file, out of order.
enum class Landing { None, Torn, Some, Reordered };

struct SweepCase {
  const char* name;
  Action action;
  const char* journal_mode;
  bool links;       // false: a volume without hard links (the kept original takes its name by a rename)
  Landing landing;  // what of the unsynced writes reaches the disk at a cut
};

void PrintTo(const SweepCase& c, std::ostream* out) {
  *out << c.name;
}

void Overwrite(const std::string& path, int page, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(page - 1) * kPageSize);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The database a case starts from, made once: 300 rows with an index over some 40 small pages; for a
// compaction 2,400 rows over some 320 pages, so that its copy and the pages written back take several of
// the file layer's largest writes, and a third of them deleted; for a repair an index out of step with its
// table (rebuilt in place) or a table's leaf page zeroed (recovered into a fresh file).
std::string MakeDatabase(const SweepCase& c, const std::string& database) {
  const int rows = c.action == Action::Compact ? 2400 : 300;
  RunSql(database,
         "PRAGMA page_size = " + std::to_string(kPageSize) + "; PRAGMA journal_mode = " + c.journal_mode +
             ";"
             "CREATE TABLE Clienti(id INTEGER PRIMARY KEY, nome TEXT, nota TEXT);"
             "CREATE INDEX ClientiNome ON Clienti(nome);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(rows) +
             ")"
             "  INSERT INTO Clienti SELECT i, 'cliente ' || i, printf('nota %d %.60c', i, 'n') FROM n;");
  switch (c.action) {
    case Action::Compact:
      RunSql(database, "DELETE FROM Clienti WHERE id % 3 = 0;");
      break;
    case Action::Reindex:
      RunSql(database,
             "PRAGMA writable_schema = ON;"
             "UPDATE sqlite_schema SET sql = 'CREATE INDEX ClientiNome ON Clienti(nota)' WHERE name = "
             "'ClientiNome';");
      break;
    case Action::Recover: {
      const auto leaves = QuerySql(database,
                                   "SELECT pageno FROM dbstat WHERE name = 'Clienti' AND pagetype = 'leaf' "
                                   "ORDER BY pageno");
      EXPECT_GT(leaves.size(), 10u);
      Overwrite(database, std::stoi(leaves[leaves.size() / 2][0]), std::string(kPageSize, '\0'));
      break;
    }
  }
  EXPECT_FALSE(FileExists(database + "-wal"));
  return ReadFileBytes(database);
}

// One run of the case's action through the upkeep layer, as the program runs it.
void RunAction(Action action, engine::DBEngine& engine, platform::Platform& platform, ErrorState& record,
               const std::string& database) {
  upkeep::Upkeep upkeep(engine, platform, record);
  action == Action::Compact ? upkeep.Compact(database) : upkeep.Repair(database);
}

// The fault a run meets.
struct Fault {
  int cut_at_sync = 0;  // the power fails at this sync point (1-based); 0: it does not
  int fail_write = 0;   // this write through SQLite is answered with `code`; 0: none is
  int code = SQLITE_OK;
  bool cut_after = false;  // the power fails right after the run, taking what it left unsynced
  unsigned seed = 0;       // for Landing::Some: which unsynced writes land (0: the cut's number)
};

struct RunResult {
  ErrorState record;
  bool cut = false;   // the power failed within the run
  int syncs = 0;      // sync points asked for
  int writes = 0;     // writes through SQLite to the watched folder, failed ones included
  std::string trace;  // what happened, for a failure's message
};

// A run through the power-cut tools, on the disk that holds `database`'s folder; after a cut the power
// comes back, with the folder as the disk kept it.
RunResult RunThroughTheTools(const SweepCase& c, const std::string& folder, const std::string& database,
                             const Fault& fault) {
  RunResult run;
  PowerCutDisk disk(folder);
  disk.TearLastWrites(c.landing == Landing::Torn);
  disk.LandAllButTheOldestUnsyncedWrite(c.landing == Landing::Reordered);
  const unsigned seed = fault.seed != 0 ? fault.seed : static_cast<unsigned>(fault.cut_at_sync);
  disk.LandSomeUnsyncedWrites(c.landing == Landing::Some ? seed : 0);
  PowerCutFileSystem files(disk);
  files.RefuseLinks(!c.links);
  {
    PowerCutVfs vfs(disk, false);
    if (fault.cut_at_sync > 0) {
      disk.CutAtSync(fault.cut_at_sync);
    }
    if (fault.fail_write > 0) {
      vfs.FailWrite(fault.fail_write, fault.code, fault.code == SQLITE_FULL);
    }
    testing::FakePlatform platform(files);
    engine::DBEngine engine(platform.Files(), engine::DatabaseLayer(vfs.Name()));
    RunAction(c.action, engine, platform, run.record, database);
    run.writes = vfs.Writes();
  }
  run.cut = disk.PowerIsOut();
  if (fault.cut_after) {
    disk.LandSomeUnsyncedWrites(c.landing == Landing::Some ? static_cast<unsigned>(run.writes) : 0);
    disk.CutNow();
  }
  run.syncs = disk.Syncs();
  run.trace = "record: " + std::to_string(run.record.Number) + " " + run.record.Description + "\nsyncs:\n" +
              Joined(disk.SyncLog());
  disk.RestorePower();
  return run;
}

// ---- What must hold ----

// The kept copies of the damaged original beside `database`: .danneggiato, .danneggiato-2, ...
std::vector<std::string> KeptCopies(const std::string& database) {
  std::vector<std::string> kept;
  for (int number = 1; number < 10; ++number) {
    const std::string path =
        database + ".danneggiato" + (number == 1 ? std::string() : "-" + std::to_string(number));
    if (FileExists(path)) {
      kept.push_back(path);
    }
  }
  return kept;
}

// What a run started from: the database's bytes, and the rows a whole run leaves in it.
struct Expected {
  std::string original;
  std::string rows;
};

// The data is whole: for a compaction every row in the database or in its copy; for a repair the original's
// bytes in the database or in a kept copy (none is kept of a rebuild of indexes, whose rows are all there),
// and the database either the original, or repaired, or the repaired rows whole in the fresh file.
void ExpectWhole(const SweepCase& c, const std::string& database, const Expected& expected) {
  const Contents now = ContentsOf(database);
  switch (c.action) {
    case Action::Compact:
      EXPECT_TRUE(now.Holds(expected.rows) || ContentsOf(database + "~").Holds(expected.rows))
          << "the rows are whole neither in the database nor in its copy";
      break;
    case Action::Reindex:
      EXPECT_EQ(now.rows.value_or("(does not open)"), expected.rows);
      break;
    case Action::Recover: {
      const bool original_there = ReadFileBytes(database) == expected.original;
      bool original_kept = original_there;
      for (const std::string& kept : KeptCopies(database)) {
        original_kept = original_kept || ReadFileBytes(kept) == expected.original;
      }
      EXPECT_TRUE(original_kept) << "the damaged original's bytes are nowhere";
      EXPECT_TRUE(original_there || now.Holds(expected.rows) ||
                  ContentsOf(database + ".riparazione").Holds(expected.rows))
          << "the database is neither the original nor repaired, and the repaired file is not beside it";
      break;
    }
  }
}

// The next run of the action, through the real engine, on what the disk kept: it ends well, with every row
// in the database and nothing left beside it that could pass for the data. A write-back the cut
// interrupted is finished by it.
void ExpectTheNextRunFindsTheData(const SweepCase& c, const std::string& folder, const std::string& database,
                                  const Expected& expected) {
  testing::FakePlatform platform;
  engine::DBEngine engine(platform.Files());
  ErrorState record;
  RunAction(c.action, engine, platform, record, database);
  SCOPED_TRACE("the next run: " + std::to_string(record.Number) + " " + record.Description);
  // A repair through the recovery reports what it found (3049) and where it kept the original.
  const bool ended_well =
      !record.IsSet() || (c.action == Action::Recover && record.Number == engine::kDatabaseDamaged &&
                          record.Description.find("Database riparato") != std::string::npos);
  if (ended_well) {
    EXPECT_TRUE(ContentsOf(database).Holds(expected.rows)) << "the next run lost rows";
    if (c.action == Action::Recover) {
      bool kept = false;
      for (const std::string& copy : KeptCopies(database)) {
        kept = kept || ReadFileBytes(copy) == expected.original;
      }
      EXPECT_TRUE(kept) << "the damaged original is no longer kept";
    }
    // Beside it only the kept originals, and a journal SQLite would not play back (zeroed at a commit in
    // exclusive mode, its deletion then lost).
    for (const std::string& entry : FolderEntries(folder)) {
      const bool kept =
          entry == "gestione.mdb.danneggiato" || entry.rfind("gestione.mdb.danneggiato-", 0) == 0;
      const bool spent_journal = entry == "gestione.mdb-journal" &&
                                 ReadFileBytes(database + "-journal").rfind(kJournalMagic, 0) != 0;
      EXPECT_TRUE(entry == "gestione.mdb" || kept || spent_journal) << entry << " left beside the database";
    }
    return;
  }
  ADD_FAILURE() << "the next run did not finish the work";
}

// One run of the case's action through the tools, with no fault, on a database made for it: what every
// sweep's runs start from and must keep (the rows a whole run leaves: for a compaction those it started
// with), and how many sync points and writes a whole run makes.
struct UndisturbedRun {
  Expected expected;
  RunResult run;
  bool ends_with_the_rows = false;  // the database holds those rows after it
};

UndisturbedRun RunUndisturbed(const SweepCase& c) {
  UndisturbedRun whole;
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  whole.expected.original = MakeDatabase(c, database);
  if (c.action == Action::Compact) {
    whole.expected.rows = ContentsOf(database).rows.value_or("");
  }
  whole.run = RunThroughTheTools(c, folder.Path(), database, {});
  if (c.action != Action::Compact) {
    whole.expected.rows = ContentsOf(database).rows.value_or("");
  }
  whole.ends_with_the_rows = ContentsOf(database).Holds(whole.expected.rows);
  return whole;
}

// ---- The power-cut sweep ----

class PowerCutSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(PowerCutSweep, TheDataIsWholeAtACutOnEverySyncAndTheNextRunFindsIt) {
  const SweepCase& c = GetParam();
  const UndisturbedRun whole = RunUndisturbed(c);
  ASSERT_FALSE(whole.run.cut);
  ASSERT_TRUE(whole.ends_with_the_rows) << whole.run.trace;
  ASSERT_EQ(whole.run.record.IsSet(), c.action == Action::Recover) << whole.run.trace;
  const Expected& expected = whole.expected;
  const int syncs_of_a_whole_run = whole.run.syncs;
  ASSERT_GE(syncs_of_a_whole_run, 4);

  // One past the last: the power fails right after the run, taking what it left unsynced.
  for (int cut = 1; cut <= syncs_of_a_whole_run + 1; cut += cut == syncs_of_a_whole_run ? 1 : Stride()) {
    // Where some writes land, several choices of them at each cut: any one of them may be the one that
    // lands a write without the one it depends on.
    const unsigned choices = c.landing == Landing::Some ? kLandingChoices : 1;
    for (unsigned choice = 1; choice <= choices; ++choice) {
      TempFolder folder;
      const std::string database = folder.File("gestione.mdb");
      WriteFileBytes(database, expected.original);
      const bool after = cut > syncs_of_a_whole_run;
      const unsigned seed = choices == 1 ? 0 : static_cast<unsigned>(cut) * 100 + choice;
      const RunResult run =
          RunThroughTheTools(c, folder.Path(), database, {after ? 0 : cut, 0, SQLITE_OK, after, seed});
      SCOPED_TRACE("cut at sync " + std::to_string(cut) + " of " + std::to_string(syncs_of_a_whole_run) +
                   ", landing choice " + std::to_string(seed) + "\n" + run.trace);
      EXPECT_TRUE(run.cut || after) << "the run made fewer syncs than a whole one";
      ExpectWhole(c, database, expected);
      ExpectTheNextRunFindsTheData(c, folder.Path(), database, expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, PowerCutSweep,
    ::testing::Values(SweepCase{"Compact", Action::Compact, "DELETE", true, Landing::None},
                      SweepCase{"CompactTorn", Action::Compact, "DELETE", true, Landing::Torn},
                      SweepCase{"CompactWal", Action::Compact, "WAL", true, Landing::None},
                      SweepCase{"CompactWalSomeWritesLand", Action::Compact, "WAL", true, Landing::Some},
                      SweepCase{"CompactReordered", Action::Compact, "DELETE", true, Landing::Reordered},
                      SweepCase{"CompactSomeWritesLand", Action::Compact, "DELETE", true, Landing::Some},
                      SweepCase{"Recover", Action::Recover, "DELETE", true, Landing::None},
                      SweepCase{"RecoverTorn", Action::Recover, "DELETE", true, Landing::Torn},
                      SweepCase{"RecoverWithoutLinks", Action::Recover, "DELETE", false, Landing::None},
                      SweepCase{"RecoverWal", Action::Recover, "WAL", true, Landing::None},
                      SweepCase{"RecoverSomeWritesLand", Action::Recover, "DELETE", true, Landing::Some},
                      SweepCase{"RecoverReordered", Action::Recover, "DELETE", true, Landing::Reordered},
                      SweepCase{"RecoverWalWithoutLinks", Action::Recover, "WAL", false, Landing::Torn},
                      SweepCase{"Reindex", Action::Reindex, "DELETE", true, Landing::Torn},
                      SweepCase{"ReindexSomeWritesLand", Action::Reindex, "DELETE", true, Landing::Some},
                      SweepCase{"ReindexWal", Action::Reindex, "WAL", true, Landing::None}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// ---- The disk-full and I/O error sweep ----

struct WriteFaultCase {
  SweepCase sweep;
  int code;
};

void PrintTo(const WriteFaultCase& c, std::ostream* out) {
  *out << c.sweep.name << (c.code == SQLITE_FULL ? " full disk" : " I/O error");
}

class WriteFaultSweep : public ::testing::TestWithParam<WriteFaultCase> {};

TEST_P(WriteFaultSweep, EveryWriteFailedEndsInAClearFailureWithTheDataWhole) {
  const WriteFaultCase& fault = GetParam();
  const SweepCase& c = fault.sweep;
  const UndisturbedRun whole = RunUndisturbed(c);
  const Expected& expected = whole.expected;
  const int writes_of_a_whole_run = whole.run.writes;
  ASSERT_GE(writes_of_a_whole_run, 10);

  for (int write = 1; write <= writes_of_a_whole_run;
       write += write + Stride() > writes_of_a_whole_run && write < writes_of_a_whole_run
                    ? writes_of_a_whole_run - write
                    : Stride()) {
    TempFolder folder;
    const std::string database = folder.File("gestione.mdb");
    WriteFileBytes(database, expected.original);
    const RunResult run = RunThroughTheTools(c, folder.Path(), database, {0, write, fault.code, true});
    SCOPED_TRACE("write " + std::to_string(write) + " of " + std::to_string(writes_of_a_whole_run) + "\n" +
                 run.trace);
    ASSERT_GE(run.writes, write) << "the run made fewer writes than a whole one";
    if (run.record.IsSet() &&
        !(c.action == Action::Recover && run.record.Description.find("Database riparato") == 0)) {
      const std::vector<std::int32_t> clear = fault.code == SQLITE_FULL
                                                  ? std::vector<std::int32_t>{engine::kDiskFull, 61}
                                                  : std::vector<std::int32_t>{engine::kDiskOrNetworkError};
      EXPECT_NE(std::find(clear.begin(), clear.end(), run.record.Number), clear.end())
          << "not the failure of a full disk or of an I/O error";
      EXPECT_NE(run.record.Description.find("'" + database + "'"), std::string::npos)
          << "the failure does not name the database";
    } else {
      // SQLite got past the failed write by itself (a rebuild of indexes rolled back, then the recovery):
      // the run must then have ended as a whole one does.
      EXPECT_TRUE(ContentsOf(database).Holds(expected.rows)) << "a failed write went unreported";
    }
    ExpectWhole(c, database, expected);
    ExpectTheNextRunFindsTheData(c, folder.Path(), database, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, WriteFaultSweep,
    ::testing::Values(
        WriteFaultCase{{"CompactFull", Action::Compact, "DELETE", true, Landing::None}, SQLITE_FULL},
        WriteFaultCase{{"CompactIoError", Action::Compact, "DELETE", true, Landing::None},
                       SQLITE_IOERR_WRITE},
        WriteFaultCase{{"CompactWalIoError", Action::Compact, "WAL", true, Landing::None},
                       SQLITE_IOERR_WRITE},
        WriteFaultCase{{"RecoverFull", Action::Recover, "DELETE", true, Landing::None}, SQLITE_FULL},
        WriteFaultCase{{"RecoverIoError", Action::Recover, "DELETE", true, Landing::None},
                       SQLITE_IOERR_WRITE},
        WriteFaultCase{{"RecoverWalFull", Action::Recover, "WAL", false, Landing::None}, SQLITE_FULL},
        WriteFaultCase{{"ReindexFull", Action::Reindex, "DELETE", true, Landing::None}, SQLITE_FULL},
        WriteFaultCase{{"ReindexIoError", Action::Reindex, "DELETE", true, Landing::None},
                       SQLITE_IOERR_WRITE},
        WriteFaultCase{{"ReindexWalIoError", Action::Reindex, "WAL", true, Landing::None},
                       SQLITE_IOERR_WRITE}),
    [](const ::testing::TestParamInfo<WriteFaultCase>& info) { return std::string(info.param.sweep.name); });

}  // namespace
}  // namespace collegamenti
#endif
