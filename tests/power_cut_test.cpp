// The power-cut tools proven on their own: the file system (power_cut_file_system.h) keeps a step's change
// only once the syncs it needs were made, and SQLite through the VFS shim (power_cut_vfs.h) keeps a
// transaction whole at a cut on any of its syncs, loses it without them, loses a VACUUM INTO copy whose
// folder was never synced, and gets SQLITE_FULL or SQLITE_IOERR_WRITE from a write answered so. POSIX
// only: a cut replaces files that SQLite still holds open, which Windows does not allow.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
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
using testing::ReadFileBytes;
using testing::RunSql;
using testing::TempFolder;
using testing::WriteFileBytes;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

// ---- The file system ----

struct StepCase {
  const char* name;
  // The steps, on D (gestione.mdb, "vecchio" before) and T (gestione.mdb~, new) in the watched folder.
  std::function<void(PowerCutFileSystem& files, const std::string& d, const std::string& t)> steps;
  const char* d_after_cut;  // what D holds after the cut; nullptr: D is gone
  bool t_after_cut;
};

void PrintTo(const StepCase& c, std::ostream* out) {
  *out << c.name;
}

class FileSystemCut : public ::testing::TestWithParam<StepCase> {};

TEST_P(FileSystemCut, KeepsOnlyWhatWasSynced) {
  const StepCase& c = GetParam();
  TempFolder folder;
  const std::string d = folder.File("gestione.mdb");
  const std::string t = folder.File("gestione.mdb~");
  WriteFileBytes(d, "vecchio");
  PowerCutDisk disk(folder.Path());
  PowerCutFileSystem files(disk);

  c.steps(files, d, t);
  disk.CutNow();

  if (c.d_after_cut == nullptr) {
    EXPECT_FALSE(FileExists(d));
  } else {
    EXPECT_EQ(ReadFileBytes(d), c.d_after_cut);
  }
  EXPECT_EQ(FileExists(t), c.t_after_cut);
  EXPECT_THROW(files.SyncFile(d), Failure) << "a step after the cut must fail";
}

void MakeNew(PowerCutFileSystem& files, const std::string& t) {
  ASSERT_NO_THROW(files.CreateExclusive(t));
  WriteFileBytes(t, "nuovo");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FileSystemCut,
    ::testing::Values(StepCase{"AWriteInPlaceIsLostUnsynced",
                               [](PowerCutFileSystem&, const std::string& d, const std::string&) {
                                 WriteFileBytes(d, "nuovo");
                               },
                               "vecchio", false},
                      StepCase{"AWriteInPlaceIsKeptOnceSynced",
                               [](PowerCutFileSystem& files, const std::string& d, const std::string&) {
                                 WriteFileBytes(d, "nuovo");
                                 files.SyncFile(d);
                               },
                               "nuovo", false},
                      StepCase{"ARenameIsUndoneWithoutAFolderSync",
                               [](PowerCutFileSystem& files, const std::string& d, const std::string& t) {
                                 MakeNew(files, t);
                                 files.SyncFile(t);
                                 files.Rename(t, d);
                               },
                               "vecchio", false},
                      StepCase{"ANameWhoseDataWasNeverSyncedComesBackEmpty",
                               [](PowerCutFileSystem& files, const std::string& d, const std::string& t) {
                                 MakeNew(files, t);
                                 files.Rename(t, d);
                                 files.SyncFolderOf(d);
                               },
                               "", false},
                      StepCase{"ARenameOfSyncedDataIsKeptOnceTheFolderIsSynced",
                               [](PowerCutFileSystem& files, const std::string& d, const std::string& t) {
                                 MakeNew(files, t);
                                 files.SyncFile(t);
                                 files.Rename(t, d);
                                 files.SyncFolderOf(d);
                               },
                               "nuovo", false},
                      StepCase{"ACreatedFileIsGoneWithoutAFolderSync",
                               [](PowerCutFileSystem& files, const std::string&, const std::string& t) {
                                 MakeNew(files, t);
                                 files.SyncFile(t);
                               },
                               "vecchio", false},
                      StepCase{"ALinkIsKeptOnceTheFolderIsSynced",
                               [](PowerCutFileSystem& files, const std::string& d, const std::string& t) {
                                 files.Link(d, t);
                                 files.SyncFolderOf(t);
                                 files.RemoveQuietly(d);
                               },
                               "vecchio", true},
                      StepCase{"ARemoveIsDurable",
                               [](PowerCutFileSystem& files, const std::string& d, const std::string&) {
                                 files.Remove(d);
                               },
                               nullptr, false},
                      StepCase{"AQuietRemoveIsUndone",
                               [](PowerCutFileSystem& files, const std::string& d, const std::string&) {
                                 files.RemoveQuietly(d);
                               },
                               "vecchio", false}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// A durable copy or link cut at each of its two syncs leaves the destination as it was, and nothing else
// beside it; not cut, it survives a cut right after it.
struct CopyCase {
  const char* name;
  bool link_or_copy;
  bool refuse_links;
};

void PrintTo(const CopyCase& c, std::ostream* out) {
  *out << c.name;
}

class DurableCopyCut : public ::testing::TestWithParam<CopyCase> {};

TEST_P(DurableCopyCut, LeavesTheDestinationAsItWasUntilItsLastSync) {
  const CopyCase& c = GetParam();
  for (int cut = 1; cut <= 3; ++cut) {  // 3: no cut within the copy, one right after it
    SCOPED_TRACE("cut at sync " + std::to_string(cut));
    TempFolder folder;
    const std::string d = folder.File("gestione.mdb");
    const std::string t = folder.File("gestione.mdb~");
    WriteFileBytes(d, "vecchio");
    WriteFileBytes(t, "nuovo");
    PowerCutDisk disk(folder.Path());
    PowerCutFileSystem files(disk);
    files.RefuseLinks(c.refuse_links);
    disk.CutAtSync(cut);

    try {
      c.link_or_copy ? files.LinkOrCopyDurably(t, d) : files.CopyDurably(t, d);
      EXPECT_EQ(cut, 3) << "the copy went on past the cut";
    } catch (const Failure& failure) {
      EXPECT_LT(cut, 3) << failure.Description();
    }
    disk.CutNow();

    EXPECT_EQ(disk.Syncs(), cut == 3 ? 2 : cut) << Joined(disk.SyncLog());
    EXPECT_EQ(ReadFileBytes(d), cut == 3 ? "nuovo" : "vecchio");
    EXPECT_EQ(ReadFileBytes(t), "nuovo");
    EXPECT_EQ(FolderEntries(folder.Path()), (std::set<std::string>{"gestione.mdb", "gestione.mdb~"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, DurableCopyCut,
                         ::testing::Values(CopyCase{"CopyDurably", false, false},
                                           CopyCase{"LinkOrCopyDurablyByALink", true, false},
                                           CopyCase{"LinkOrCopyDurablyByTheFallbackCopy", true, true}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- SQLite through the shim ----

// A connection through the VFS named `vfs` (nullptr: the default). Aborts the test when it cannot open.
sqlite3* Open(const std::string& path, const char* vfs = nullptr) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
  }
  return db;
}

// What the file holds, read through the plain VFS `vfs`: "old" (only the first 300 rows, as made), "new"
// (the transaction's 300 changed rows and 300 more), "missing", "empty", "no table" (a sound database without
// the table), or what else it is.
std::string StateOf(const std::string& path, const char* vfs) {
  if (!FileExists(path)) {
    return "missing";
  }
  if (ReadFileBytes(path).empty()) {
    return "empty";
  }
  sqlite3* db = Open(path, vfs);
  std::string state = "unsound";
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW &&
      std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok") {
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*), sum(v LIKE 'nuovo%') FROM t", -1, &rows, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(rows) == SQLITE_ROW) {
      const int count = sqlite3_column_int(rows, 0);
      const int changed = sqlite3_column_int(rows, 1);
      state = count == 300 && changed == 0 ? "old"
              : count == 600 && changed == 600
                  ? "new"
                  : "mixed: " + std::to_string(count) + " rows, " + std::to_string(changed) + " changed";
    }
    sqlite3_finalize(rows);
    if (state == "unsound" && sqlite3_errcode(db) == SQLITE_ERROR) {
      state = "no table";
    }
  }
  sqlite3_finalize(check);
  sqlite3_close(db);
  return state;
}

void MakeOldRows(const std::string& path, const char* journal_mode) {
  RunSql(path, std::string("PRAGMA journal_mode = ") + journal_mode +
                   "; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                   "  INSERT INTO t SELECT i, printf('vecchio %d %.200c', i, 'x') FROM n;");
}

// The transaction, through the default VFS (the shim). Returns SQLite's result for the commit.
int ChangeAllRows(const std::string& path, const char* synchronous) {
  sqlite3* db = Open(path);
  sqlite3_exec(db, (std::string("PRAGMA synchronous = ") + synchronous).c_str(), nullptr, nullptr, nullptr);
  const int result = sqlite3_exec(db,
                                  "BEGIN;"
                                  "UPDATE t SET v = printf('nuovo %d %.200c', id, 'y');"
                                  "INSERT INTO t SELECT id + 300, printf('nuovo %d', id + 300) FROM t;"
                                  "COMMIT;",
                                  nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return result;
}

struct TransactionCase {
  const char* name;
  const char* journal_mode;
  const char* synchronous;
  bool torn;
  bool some_land;            // some unsynced writes land after all, chosen anew at each cut
  const char* after_commit;  // the state after a cut right after the commit; "either": old or new
};

void PrintTo(const TransactionCase& c, std::ostream* out) {
  *out << c.name;
}

class TransactionCut : public ::testing::TestWithParam<TransactionCase> {};

TEST_P(TransactionCut, IsWholeOrNotThereAtACutOnAnySync) {
  const TransactionCase& c = GetParam();
  int syncs_of_a_whole_run = -1;
  for (int cut = 1;; ++cut) {
    TempFolder folder;
    const std::string path = folder.File("gestione.mdb");
    MakeOldRows(path, c.journal_mode);
    PowerCutDisk disk(folder.Path());
    disk.TearLastWrites(c.torn);
    disk.LandSomeUnsyncedWrites(c.some_land ? static_cast<unsigned>(cut) : 0);
    std::string plain;
    {
      PowerCutVfs vfs(disk);
      plain = vfs.Real()->zName;
      disk.CutAtSync(cut);
      const int result = ChangeAllRows(path, c.synchronous);
      if (!disk.PowerIsOut()) {
        EXPECT_EQ(result, SQLITE_OK);
        syncs_of_a_whole_run = disk.Syncs();
        disk.CutNow();  // right after the commit
        const std::string state = StateOf(path, plain.c_str());
        if (std::string(c.after_commit) == "either") {
          EXPECT_TRUE(state == "old" || state == "new") << state;
        } else {
          EXPECT_EQ(state, c.after_commit) << Joined(disk.SyncLog());
        }
        break;
      }
    }
    const std::string state = StateOf(path, plain.c_str());
    EXPECT_TRUE(state == "old" || state == "new") << "cut at sync " << cut << ": " << state << "\n"
                                                  << Joined(disk.SyncLog());
  }
  if (std::string(c.synchronous) != "OFF") {
    EXPECT_GE(syncs_of_a_whole_run, 2) << "the sweep cut at no sync";
  } else {
    EXPECT_EQ(syncs_of_a_whole_run, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Journals, TransactionCut,
    ::testing::Values(TransactionCase{"RollbackFull", "DELETE", "FULL", false, false, "either"},
                      TransactionCase{"RollbackFullTornWrites", "DELETE", "FULL", true, false, "either"},
                      TransactionCase{"RollbackFullSomeWritesLand", "DELETE", "FULL", false, true, "either"},
                      TransactionCase{"RollbackExtraIsDurable", "DELETE", "EXTRA", false, false, "new"},
                      TransactionCase{"WalFullIsDurable", "WAL", "FULL", false, false, "new"},
                      TransactionCase{"WalFullSomeWritesLand", "WAL", "FULL", false, true, "new"},
                      TransactionCase{"RollbackOffLosesTheCommit", "DELETE", "OFF", false, false, "old"}),
    [](const ::testing::TestParamInfo<TransactionCase>& info) { return std::string(info.param.name); });

// VACUUM INTO writes its copy through the shim; only the syncs made after it decide what a cut leaves.
struct CopySyncCase {
  const char* name;
  const char* synchronous;  // of the source, which VACUUM INTO gives the copy
  bool sync_file;
  bool sync_folder;
  const char* after_cut;  // the states it may be in after the cut, separated by '|'
};

void PrintTo(const CopySyncCase& c, std::ostream* out) {
  *out << c.name;
}

class VacuumIntoCut : public ::testing::TestWithParam<CopySyncCase> {};

TEST_P(VacuumIntoCut, KeepsTheCopyOnlyOnceItAndItsFolderAreSynced) {
  const CopySyncCase& c = GetParam();
  TempFolder folder;
  const std::string source = folder.File("gestione.mdb");
  const std::string copy = folder.File("gestione.mdb~");
  MakeOldRows(source, "DELETE");
  PowerCutDisk disk(folder.Path());
  PowerCutFileSystem files(disk);
  PowerCutVfs vfs(disk);
  const std::string plain = vfs.Real()->zName;

  sqlite3* db = Open(source);
  sqlite3_exec(db, (std::string("PRAGMA synchronous = ") + c.synchronous).c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* vacuum = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &vacuum, nullptr), SQLITE_OK);
  sqlite3_bind_text(vacuum, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(vacuum), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(vacuum);
  sqlite3_close(db);
  EXPECT_GT(vfs.Writes(), 0) << "VACUUM INTO did not write through the shim";
  if (c.sync_file) {
    files.SyncFile(copy);
  }
  if (c.sync_folder) {
    files.SyncFolderOf(copy);
  }
  disk.CutNow();

  const std::string state = StateOf(copy, plain.c_str());
  EXPECT_NE(("|" + std::string(c.after_cut) + "|").find("|" + state + "|"), std::string::npos)
      << state << "\n"
      << Joined(disk.SyncLog());
  EXPECT_EQ(StateOf(source, plain.c_str()), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Syncs, VacuumIntoCut,
    ::testing::Values(
        CopySyncCase{"NoSyncLosesTheCopy", "OFF", false, false, "missing"},
        // Lost either way: where the copy's own journal synced the folder, and the copy's name with it,
        // the journal's deletion at the commit was not synced, so it comes back and rolls the copy back.
        CopySyncCase{"SqliteSyncingTheDataAloneLosesTheCopy", "FULL", false, false, "no table|missing"},
        CopySyncCase{"TheFileSyncAloneLosesTheCopy", "OFF", true, false, "missing"},
        CopySyncCase{"TheFolderSyncAloneKeepsAnEmptyName", "OFF", false, true, "empty"},
        CopySyncCase{"BothSyncsKeepTheCopy", "OFF", true, true, "old"}),
    [](const ::testing::TestParamInfo<CopySyncCase>& info) { return std::string(info.param.name); });

// A write of VACUUM INTO answered with a full disk or an I/O error fails the statement with that answer,
// and the source stays as it was.
TEST(PowerCutVfsFaults, AWriteAnsweredWithAFullDiskOrAnIoErrorFailsVacuumInto) {
  for (const int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    SCOPED_TRACE(code);
    TempFolder folder;
    const std::string source = folder.File("gestione.mdb");
    MakeOldRows(source, "DELETE");
    PowerCutDisk disk(folder.Path());
    PowerCutVfs vfs(disk);
    vfs.FailWrite(3, code, code == SQLITE_FULL);

    sqlite3* db = Open(source);
    const std::string sql = "VACUUM INTO '" + folder.File("copia.db") + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) & 0xff, code & 0xff);
    EXPECT_EQ(sqlite3_extended_errcode(db), code) << sqlite3_errmsg(db);
    sqlite3_close(db);
    EXPECT_GE(vfs.Writes(), 3);
    EXPECT_EQ(StateOf(source, vfs.Real()->zName), "old");
  }
}

// The engine's own connections take the shim when it is the default, with no change to the engine: a
// compaction through both doubles is seen by both, and survives a cut right after it.
TEST(PowerCutTools, CarryTheEnginesCompaction) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  MakeOldRows(database, "DELETE");
  RunSql(database, "DELETE FROM t WHERE id % 2 = 0;");
  PowerCutDisk disk(folder.Path());
  PowerCutFileSystem files(disk);
  PowerCutVfs vfs(disk, false);
  testing::FakePlatform platform;
  engine::DBEngine engine(files, engine::DatabaseLayer(vfs.Name()));
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Compact(database);
  EXPECT_FALSE(record.IsSet()) << record.Description;
  EXPECT_GT(vfs.Writes(), 0);
  // The copy is written with SQLite's syncs off and synced by the program's own steps.
  const std::string log = Joined(disk.SyncLog());
  EXPECT_NE(log.find("SyncFile " + database + "~"), std::string::npos) << log;
  EXPECT_NE(log.find("SyncFolderOf"), std::string::npos) << log;

  disk.CutNow();
  disk.RestorePower();
  EXPECT_EQ(testing::QueryValue(database, "SELECT count(*) FROM t"), "150");
  EXPECT_EQ(testing::QueryValue(database, "PRAGMA integrity_check"), "ok");
}

// A disk that fills while the compacted copy is written: the report names the copy, the file that could not
// grow, and says the database is as it was; it is, byte for byte, and the copy is gone.
TEST(PowerCutTools, AFullDiskWhileTheCopyIsWrittenIsToldOfTheCopy) {
  TempFolder folder;
  const std::string database = folder.File("gestione.mdb");
  MakeOldRows(database, "DELETE");
  const std::string before = ReadFileBytes(database);
  const std::set<std::string> entries = FolderEntries(folder.Path());
  PowerCutDisk disk(folder.Path());
  PowerCutFileSystem files(disk);
  PowerCutVfs vfs(disk, false);
  // Taking the database writes nothing: the first write is the copy's, and the disk stays full.
  vfs.FailWrite(1, SQLITE_FULL, true);
  testing::FakePlatform platform;
  engine::DBEngine engine(files, engine::DatabaseLayer(vfs.Name()));
  ErrorState record;
  upkeep::Upkeep(engine, platform, record).Compact(database);

  EXPECT_EQ(record.Number, 3026) << record.Description;
  EXPECT_EQ(record.Description.rfind("Spazio su disco insufficiente per '" + database + "~': ", 0), 0u)
      << record.Description;
  EXPECT_NE(record.Description.find("Il database '" + database + "' è rimasto com'era."), std::string::npos)
      << record.Description;
  EXPECT_TRUE(ReadFileBytes(database) == before) << "the database was written";
  EXPECT_EQ(FolderEntries(folder.Path()), entries);
}

}  // namespace
}  // namespace collegamenti
#endif
