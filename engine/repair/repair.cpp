// DBEngine::RepairDatabase: brings a file to a state that passes the integrity check, keeping every row
// that can still be read.
//
// A sound file is left as it is. When the check blames only indexes (the b-trees it names by their root
// pages), they are rebuilt in place, and the rebuild is kept only if the check then passes. Otherwise
// SQLite's recovery extension reads every page it still can (a cut file, damaged roots and interior pages,
// overflow chains, a damaged schema page) and hands over, statement by statement, what rebuilds the file;
// the statements are run here, by a thread of their own while the recovery reads on, on a fresh file
// beside the original. Rows found on pages that no longer belong to any table go to a lost-and-found table
// of the fresh file (`righe_ritrovate`), or back into their table when only one table with row ids could
// have lost them; rows that the table's own definition refuses, and rows whose stored cell the check blames
// (they may come back altered), go to a side table beside it (`<table>_righe_scartate`). While the recovery
// runs, a third thread copies the damaged original's bytes, durably, beside it; once the fresh file is
// checked and synced, that copy takes its kept name and the fresh file is written back into the original's
// own file. The file is held exclusively from the first read to the end, so no other connection can lose a
// commit or corrupt the result (file_steps.h). The path names the file itself (upkeep follows a symbolic
// link before it calls). What is known to be missing or out of place is reported, after the write-back, as
// failure 3049 naming the kept original; a repair that brought every row back names the kept original in
// the notice it returns.
//
// The file's divisions, in order:
//   the damaged file          the in-place index rebuild; what the check says and blames (the schema as
//                             far as it reads, Blame, SuspectRows, whether every table reads whole) is in
//                             repair_diagnosis
//   file steps                CreateFreshBeside, OriginalCopy, RemoveLeftoverScratch
//   DBEngine::RepairDatabase  hold (through a mended header where SQLite refuses or misreads the file),
//                             check, rebuild or recover, keep the original, write back, report
// A header SQLite refuses or misreads is read and mended in memory by header_view. The recovery itself (its
// bounds, the rows put back, the tables read off their b-trees) is recovery_run's; the statements it hands
// over are read by recovered_sql and run on the fresh file by FreshWriter (fresh_writer), through a
// StatementPipeline (statement_pipeline). What the operator is told is made by repair_report.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/in_place/database_file.h"
#include "engine/in_place/file_steps.h"
#include "engine/in_place/mending_vfs.h"
#include "engine/in_place/write_back.h"
#include "engine/progress.h"
#include "engine/repair/fresh_writer.h"
#include "engine/repair/header_view.h"
#include "engine/repair/recovery_run.h"
#include "engine/repair/repair_diagnosis.h"
#include "engine/repair/repair_report.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite/sqlite_memory.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace collegamenti::engine {
namespace {

using repair::Blame;
using repair::BlameOf;
using repair::CheckDamagedFile;
using repair::CheckResult;
using repair::EveryTableReadsWhole;
using repair::HeaderFacts;
using repair::LossReport;
using repair::OpeningCauses;
using repair::Outcome;
using repair::PageOfProblem;
using repair::ReadHeaderFacts;
using repair::ReadSchemaIfReadable;
using repair::RecoverInto;
using repair::RootsOfPages;
using repair::SchemaObject;
using repair::SuspectRow;
using repair::SuspectRows;

// A failure of a step taken before anything of the damaged file is written for good (the rebuild of its
// indexes, rolled back, or the fresh file beside it) that a full disk or a disk error caused, told as such:
// the file is named, and said to be as it was.
Failure BeforeTheFileIsWritten(const Failure& failure, const std::string& path) {
  const std::string& text = failure.Description();
  if ((failure.Number() != kDiskFull && failure.Number() != kDiskOrNetworkError) ||
      text.find("com'era") != std::string::npos) {
    return failure;
  }
  return {failure.Number(),
          "Impossibile riparare " + Quoted(path) + ": " + text + " Il file è rimasto com'era."};
}

// Rebuilds every index inside a transaction that is kept only if the file then passes the check; otherwise
// the file goes back to exactly what it was. A full disk is no sign of damage: it ends the repair (throws
// Failure 3026) rather than let a recovery try to write the whole file again beside it.
bool RebuildIndexes(Connection& database) {
  database.Execute("BEGIN");
  bool sound = false;
  try {
    database.Execute("REINDEX");
    sound = IntegrityProblems(database, "integrity_check").empty();
  } catch (const Failure& failure) {
    if (failure.Number() == kDiskFull) {
      if (sqlite3_get_autocommit(database.Handle()) == 0) {
        sqlite3_exec(database.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
      throw;
    }
    sound = false;
  }
  if (sound) {
    database.Execute("COMMIT");
    return true;
  }
  if (sqlite3_get_autocommit(database.Handle()) == 0) {
    database.Execute("ROLLBACK");
  }
  return false;
}

// A name beside `path` that nothing uses yet, made by appending `suffix` and, when needed, a number; the
// file is created (empty) in the same step, so two runs can never pick the same one.
std::string CreateFreshBeside(platform::FileSystem& files, const std::string& path, const char* suffix) {
  for (int number = 1;; ++number) {
    const std::string candidate = NumberedName(path, suffix, number);
    try {
      files.CreateExclusive(candidate);
      return candidate;
    } catch (const Failure& failure) {
      // The file system's number, decided once per system error, told in the engine's own numbers.
      if (failure.Number() == platform::kFileAlreadyExists && number < 1000) {
        continue;
      }
      if (failure.Number() == platform::kDiskFull) {
        throw Failure(kDiskFull, "Spazio su disco insufficiente per " + Quoted(candidate) + ".");
      }
      throw Failure(kReadOnly, "Impossibile creare " + Quoted(candidate) + " per riparare " + Quoted(path) +
                                   ": " + failure.Description());
    }
  }
}

// A file of this run's own making, removed on the way out wherever it still is.
struct ScratchFile {
  platform::FileSystem& files;
  std::string path;
  ~ScratchFile() { files.RemoveQuietly(path); }
};

// The damaged original's bytes, as the held connection reads them, copied to a name of their own beside it
// by a thread of their own while the recovery reads the same file (its bytes do not change until the
// write-back: the file is held alone); the copy takes its kept name only once the repair has a checked
// fresh file, never over an earlier kept copy. It is written whole and synced under a scratch name first,
// so that a copy cut short by a crash never stands under a kept name (the next repair removes the scratch
// file). Both threads read through the same file handle (HeldFileBytes).
class OriginalCopy {
 public:
  // Starts the copy; called on the thread that owns `held`, before the recovery starts. Throws Failure
  // when the scratch file cannot be made; nothing of the original has been changed then.
  OriginalCopy(platform::FileSystem& files, const Connection& held)
      : files_(files), source_(held), scratch_{files, CreateScratch(files, held.Path())} {
    try {
      worker_ = std::thread([this] { Copy(); });
    } catch (const std::system_error&) {
      Copy();  // no thread to be had: the copy is made here and now
    }
  }
  // Waits for the copy, which a repair that failed first cuts short; a copy that did not take its kept
  // name is removed.
  ~OriginalCopy() {
    abandoned_.store(true);
    Wait();
  }
  OriginalCopy(const OriginalCopy&) = delete;
  OriginalCopy& operator=(const OriginalCopy&) = delete;

  // Waits for the copy and gives it its kept name; returns that name. Throws Failure (what stopped the
  // copy, or naming it); nothing of the original has been changed then, and no partial copy is left.
  std::string Keep() {
    Wait();
    std::string kept;
    try {
      if (failure_) {
        std::rethrow_exception(failure_);
      }
      for (int number = 1; kept.empty(); ++number) {
        const std::string candidate = NumberedName(source_.Path(), kKeptOriginalSuffix, number);
        // A second name for the copy fails rather than replace anything already there.
        bool linked = true;
        try {
          files_.Link(scratch_.path, candidate);
        } catch (const Failure&) {
          linked = false;
        }
        if (!linked && PathTaken(files_, candidate)) {
          if (number >= 1000) {
            throw Failure(kInvalidPath, "troppe copie danneggiate.");
          }
          continue;
        }
        if (!linked) {
          // A file system without hard links: the name is free, and this run alone works beside the file.
          files_.Rename(scratch_.path, candidate);
        }
        kept = candidate;
      }
      files_.SyncFolderOf(kept);
    } catch (const Failure& failure) {
      throw NotKept(failure, source_.Path());
    }
    return kept;
  }

 private:
  // A failure to keep the original, told as such: nothing of it has been changed.
  static Failure NotKept(const Failure& failure, const std::string& path) {
    return {failure.Number(), "Impossibile conservare " + Quoted(path) + " prima di ripararlo: " +
                                  failure.Description() + " Il file è rimasto com'era."};
  }
  // The scratch name the copy is written under, made beside the original.
  static std::string CreateScratch(platform::FileSystem& files, const std::string& path) {
    try {
      return CreateFreshBeside(files, path, kPartialKeptSuffix);
    } catch (const Failure& failure) {
      throw NotKept(failure, path);
    }
  }
  void Copy() noexcept {
    try {
      CopyHeldFile(files_, source_, scratch_.path, abandoned_);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  void Wait() noexcept {
    if (worker_.joinable()) {
      worker_.join();
    }
  }

  platform::FileSystem& files_;
  const HeldFileBytes source_;
  ScratchFile scratch_;
  std::atomic<bool> abandoned_{false};
  std::exception_ptr failure_;
  std::thread worker_;
};

// Removes what an earlier repair of the same file left when it was stopped before its end: only the
// engine's own scratch files and their companions, never a kept damaged copy, and never a folder.
void RemoveLeftoverScratch(platform::FileSystem& files, const std::string& path) {
  std::vector<std::string> leftovers = {path + kRepairedCopySuffix, path + kPartialKeptSuffix};
  for (const char* companion : kJournalCompanions) {
    leftovers.push_back(path + kRepairedCopySuffix + companion);
  }
  for (const std::string& leftover : leftovers) {
    const platform::PathKind kind = files.KindOf(leftover);
    if (kind == platform::PathKind::File || kind == platform::PathKind::Link) {
      files.RemoveQuietly(leftover);
    }
  }
}

// The repair itself (DBEngine::RepairDatabase), which sets `keeping_original` once it has begun to keep
// the damaged original: from then on it goes on to the end.
std::string RepairFile(platform::FileSystem& files, const char* vfs, const std::string& path,
                       const ProgressReport& progress, RepairOutcome* repair_outcome,
                       bool& keeping_original) {
  // A file left with the mark of a cut-short write-back, a whole copy of the data beside it, is not
  // damaged data to recover: that copy is the data.
  RefuseInterruptedWriteBack(files, path, vfs);
  // A file nobody may write (no write bit, which the superuser's own access check would pass; the read-only
  // attribute on Windows) could never take a repair, nor an index rebuild: it is refused before anything
  // is made or removed beside it, sound or not, as a compaction refuses it.
  const auto read_only = [&path] {
    return Failure(kReadOnly, "Impossibile riparare " + Quoted(path) +
                                  ": il file è di sola lettura o mancano le autorizzazioni per scriverlo.");
  };
  if (files.WriteProtected(path)) {
    throw read_only();
  }
  // Not refused, the file is no half-written copy of a fresh one: what an earlier repair left of its own
  // scratch files (cut short, or whose removal a power cut undid) is stale, also beside a sound file.
  RemoveLeftoverScratch(files, path);
  // Held alone from here to the end. Taking the file rolls back a hot journal left by a crash. A file that
  // SQLite does not open as any program would (a damaged header, a schema that does not parse, a page count
  // past the end of the file) is never left as sound: it is taken again without reading its schema, through
  // a view that mends its header in memory (the file itself stays as it is), and the recovery reads its
  // pages itself. A file in which no page reads as a b-tree page is no database: it fails here and is left
  // exactly as it is.
  std::optional<Connection> database;
  std::optional<Failure> open_failure;
  HeaderFacts header;
  try {
    database.emplace(HoldExclusively(files, path, OpenMode::ReadWrite, vfs));
  } catch (const Failure& failure) {
    if (failure.Number() != kDatabaseDamaged && failure.Number() != kNotADatabase) {
      throw;
    }
    header = ReadHeaderFacts(files, path);
    if (!header.any_btree_page) {
      throw failure.Number() == kNotADatabase ? failure : FailureFor(SQLITE_NOTADB, path);
    }
    open_failure = failure;
    database.emplace(HoldExclusively(
        files, path, OpenMode::ReadWriteDamagedSchema, MendingVfsName(vfs), [&](Connection& connection) {
          if (!header.mended.empty() && !UseMendedHeader(connection.Handle(), header.mended)) {
            throw failure;
          }
        }));
  }
  // Nor is a file this process may not write (SQLite then holds it read-only).
  if (sqlite3_db_readonly(database->Handle(), "main") == 1) {
    throw read_only();
  }
  // The check, an index rebuild and the recovery's reads stop at once on a stop request.
  std::optional<InterruptOnStopRequest> stoppable(std::in_place, *database);
  const bool opened_as_it_is = !open_failure.has_value();

  ReportProgress(progress, Stage::Checking);
  CheckResult check = CheckDamagedFile(*database);
  StopIfRequested(path);
  if (check.Sound() && opened_as_it_is) {
    return {};
  }
  if (opened_as_it_is) {
    // A file that opens but is damaged may only be misread: a wrong count of bytes reserved at the end of
    // each page makes SQLite misplace every cell. Its pages are then read through a header that gives the
    // count under which they parse, the file itself untouched.
    const HeaderFacts facts = ReadHeaderFacts(HeldFileBytes(*database));
    if (facts.reserved_bytes_mended && !facts.mended.empty()) {
      stoppable.reset();
      database.reset();
      database.emplace(HoldExclusively(files, path, OpenMode::ReadWriteDamagedSchema, MendingVfsName(vfs),
                                       [&](Connection& connection) {
                                         if (!UseMendedHeader(connection.Handle(), facts.mended)) {
                                           throw FailureFor(SQLITE_CORRUPT, path);
                                         }
                                       }));
      // Held again: the header must still be the one the mending was made from.
      if (ReadHeaderFacts(HeldFileBytes(*database)).mended != facts.mended) {
        throw Failure(kFileInUse, "Impossibile riparare " + Quoted(path) +
                                      ": il file è stato modificato da un altro programma durante la "
                                      "riparazione. Il file è rimasto com'era.");
      }
      stoppable.emplace(*database);
      header = facts;
      open_failure = FailureFor(SQLITE_CORRUPT, path);
      check = CheckDamagedFile(*database);
      StopIfRequested(path);
    }
  }
  const bool schema_unreadable = open_failure.has_value();
  const std::vector<SchemaObject> schema = ReadSchemaIfReadable(*database);
  // The b-trees of the pages that problems name alone, so that the report names their tables and indexes.
  std::vector<std::int64_t> pages_named;
  for (const std::string& problem : check.problems) {
    if (const std::optional<std::int64_t> page = PageOfProblem(problem)) {
      pages_named.push_back(*page);
    }
  }
  Blame blame = BlameOf(check, schema, RootsOfPages(*database, schema, pages_named));
  if (blame.only_indexes && blame.check_stopped) {
    blame.only_indexes = EveryTableReadsWhole(*database, schema);
  }
  if (schema_unreadable) {
    // What kept SQLite from opening the file is damage of its own, whatever the check says of the rest.
    blame.only_indexes = false;
    blame.opening = OpeningCauses(header);
  }
  if (blame.only_indexes && !blame.index_page_unreadable) {
    ReportProgress(progress, Stage::RebuildingIndexes);
    try {
      if (RebuildIndexes(*database)) {
        return {};
      }
    } catch (const Failure& failure) {
      throw BeforeTheFileIsWritten(failure, path);
    }
    // A rebuild stopped midway has been rolled back.
    StopIfRequested(path);
  }

  ScratchDatabase fresh(files, CreateFreshBeside(files, path, kRepairedCopySuffix));
  const std::vector<SuspectRow> suspects = SuspectRows(*database, check.problems, schema);
  // The original's bytes go beside it while the recovery reads it.
  OriginalCopy original(files, *database);
  const Outcome outcome = [&] {
    try {
      return RecoverInto(fresh, *database, vfs, path, schema, blame, suspects, progress);
    } catch (const Failure& failure) {
      throw BeforeTheFileIsWritten(failure, path);
    }
  }();
  if (open_failure && outcome.NothingBack()) {
    // Not one object or row came back: the file is no database, and it stays as it is.
    throw FailureFor(SQLITE_NOTADB, path);
  }

  // The last point at which a stop leaves nothing behind but the file as it was (the copy of the original,
  // whole or stopped midway, is removed); from here on the repair goes to its end.
  ReportProgress(progress, Stage::Replacing);
  StopIfRequested(path);
  stoppable.reset();
  // Let go of before the fresh file is removed: Windows removes no file that is open.
  std::optional<WriteBackInPlace> write_back(std::in_place, *database, fresh.Path());
  try {
    write_back->ReserveSpace();
  } catch (const Failure& failure) {
    throw BeforeTheFileIsWritten(failure, path);
  }
  const std::string kept = original.Keep();
  keeping_original = true;
  // From the first write into the original on, the fresh file may be the only repaired copy: it stays
  // until the write-back is whole.
  fresh.Done();
  try {
    write_back->Run(progress);
  } catch (const Failure& failure) {
    if (!write_back->Marked()) {
      write_back.reset();
      // Stopped before its mark: the file is as it was, and the repaired copy goes.
      RemoveDatabaseFile(files, fresh.Path());
      throw;
    }
    throw Failure(failure.Number(),
                  "Impossibile scrivere la copia riparata in " + Quoted(path) + ": " + failure.Description() +
                      " Il database " + Quoted(path) + " non è utilizzabile: la copia riparata è in " +
                      Quoted(fresh.Path()) + " e l'originale danneggiato in " + Quoted(kept) + ".");
  }
  write_back.reset();
  if (repair_outcome != nullptr) {
    repair_outcome->kept_original = kept;
  }
  database.reset();
  RemoveDatabaseFile(files, fresh.Path());
  // The fresh file and the scratch name of the kept copy go for good: brought back by a power cut, the
  // fresh file would stay beside the repaired database as a stale copy of it, which no later repair of a
  // sound file removes. Only such a leftover is at stake, so a failure is not reported.
  try {
    files.SyncFolderOf(path);
  } catch (const Failure&) {
  }
  // Every row of every table came back when the check blamed only indexes and nothing was put aside.
  if (blame.only_indexes && outcome.Empty()) {
    return "Database " + Quoted(path) +
           " riparato: tutte le righe sono state recuperate. L'originale"
           " danneggiato è conservato in " +
           Quoted(kept) + "; si può eliminare quando non serve più.";
  }
  throw Failure(kDatabaseDamaged, LossReport(blame, outcome, kept));
}

}  // namespace

void DBEngine::RemoveRepairLeftovers(const std::string& path) noexcept {
  try {
    // Only beside a file that starts as a database does: beside a marked file the fresh file may be the
    // data, and beside a missing one it may be the only copy.
    const std::string head = files_.ReadBytes(path, 0, sizeof dbfile::kHeaderString);
    if (head == std::string(dbfile::kHeaderString, sizeof dbfile::kHeaderString)) {
      RemoveLeftoverScratch(files_, path);
    }
  } catch (...) {
    // A leftover that cannot be removed stays.
  }
}

std::string DBEngine::RepairDatabase(const std::string& path, const ProgressReport& progress,
                                     RepairOutcome* repair_outcome) {
  // Until the damaged original has been kept whole, a stop request ends the repair with the file as it was
  // (an index rebuild rolled back) and every file of the repair's making removed; whatever failure the
  // stop caused (an interrupted statement or recovery, a wait cut short) is the stop's. Once the original
  // is kept, the request waits: the repaired file is written back whole first.
  bool keeping_original = false;
  try {
    return RepairFile(files_, layer_.Vfs(), path, progress, repair_outcome, keeping_original);
  } catch (const Failure&) {
    if (!keeping_original && StopRequested()) {
      throw StoppedBeforeWriting(path);
    }
    throw;
  }
}

}  // namespace collegamenti::engine
