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
// The work is bounded: the fresh file may not grow past a small multiple of the damaged one, the recovery
// may not take more steps than the damaged file has bytes, and SQLite's memory is capped while it runs;
// past any of them, the repair stops and leaves the original as it was.
//
// The file's divisions, in order:
//   names and limits          the fresh and kept suffixes, growth and memory bounds
//   the damaged file          the in-place index rebuild; what the check says and blames (the schema as
//                             far as it reads, Blame, SuspectRows, whether every table reads whole) is in
//                             repair_diagnosis
//   file steps                CreateFreshBeside, OriginalCopy, RemoveLeftoverScratch
//   the recovery run          HeapLimit, Recovery, OpeningCauses, LossReport, NoteObjectsLeftOut,
//                             SalvageTablesLeftOut, RecoverInto
//   DBEngine::RepairDatabase  hold (through a mended header where SQLite refuses the file), check, rebuild
//                             or recover, keep the original, write back, report
// A header SQLite refuses is read and mended in memory by header_view. The recovery's statements are read
// by recovered_sql and run on the fresh file by FreshWriter
// (fresh_writer, with Outcome, FreshFileFailure and SizeOf), which hands them to its writing thread through
// a StatementPipeline (statement_pipeline).
#include <sqlite3.h>
#include <sqlite3recover.h>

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
#include "engine/repair/repair_diagnosis.h"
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
using repair::FreshWriter;
using repair::HeaderFacts;
using repair::InternalName;
using repair::kLostAndFound;
using repair::Outcome;
using repair::QuotedList;
using repair::ReadHeaderFacts;
using repair::ReadSchemaIfReadable;
using repair::SchemaObject;
using repair::SizeOf;
using repair::StartsWith;
using repair::SuspectRow;
using repair::SuspectRows;

// How far the fresh file may grow: this many times the damaged file, plus a margin for a small file.
constexpr std::int64_t kGrowthFactor = 4;
constexpr std::int64_t kGrowthMargin = std::int64_t{4} << 20;
// How much memory SQLite may take while it recovers: a damaged length field must not make it allocate
// without end. At least this much, and more for a large file.
constexpr std::int64_t kLeastHeapLimit = std::int64_t{512} << 20;
// On top of that, one record's buffer: the page-reading table reads a cell whole into one buffer as long as
// the cell claims to be (it caps a claim at 2 GiB, and stops at the end of its overflow chain). A damaged
// cell that claims more than the limit would leave is one cell to pass over, not a reason to give up the
// file.
constexpr std::int64_t kLargestRecordBuffer = std::int64_t{2} << 30;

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
  for (const std::string& leftover : {path + kRepairedCopySuffix, path + kRepairedCopySuffix + "-journal",
                                      path + kRepairedCopySuffix + "-wal",
                                      path + kRepairedCopySuffix + "-shm", path + kPartialKeptSuffix}) {
    const platform::PathKind kind = files.KindOf(leftover);
    if (kind == platform::PathKind::File || kind == platform::PathKind::Link) {
      files.RemoveQuietly(leftover);
    }
  }
}

// Limits SQLite's memory for as long as it lives, and gives the old limit back.
class HeapLimit {
 public:
  explicit HeapLimit(std::int64_t limit) : previous_(LimitSqliteMemory(-1)) {
    if (previous_ == 0 || previous_ > limit) {
      LimitSqliteMemory(limit);
    }
  }
  ~HeapLimit() { LimitSqliteMemory(previous_); }
  HeapLimit(const HeapLimit&) = delete;
  HeapLimit& operator=(const HeapLimit&) = delete;

 private:
  std::int64_t previous_;
};

// One recovery run of the extension, owned: finished on the way out.
class Recovery {
 public:
  Recovery(sqlite3* source, FreshWriter& writer)
      : recover_(sqlite3_recover_init_sql(source, "main", &FreshWriter::Take, &writer)) {
    if (recover_ == nullptr) {
      throw Failure(kOutOfMemory, "Memoria esaurita.");
    }
  }
  ~Recovery() {
    if (recover_ != nullptr) {
      sqlite3_recover_finish(recover_);
    }
  }
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  sqlite3_recover* Get() const noexcept { return recover_; }
  // Ends the run: SQLITE_OK, or the error that stopped it, with its text in `message`.
  int Finish(std::string& message) {
    const int code = sqlite3_recover_errcode(recover_);
    if (code != SQLITE_OK && sqlite3_recover_errmsg(recover_) != nullptr) {
      message = sqlite3_recover_errmsg(recover_);
    }
    const int finished = sqlite3_recover_finish(recover_);
    recover_ = nullptr;
    return code != SQLITE_OK ? code : finished;
  }

 private:
  sqlite3_recover* recover_;
};

// What kept SQLite from opening the file, as far as its header tells, for the operator.
std::vector<std::string> OpeningCauses(const HeaderFacts& header) {
  std::vector<std::string> causes;
  if (header.header_string_damaged || header.page_size_damaged || header.format_bytes_damaged) {
    causes.emplace_back("intestazione del file danneggiata");
  }
  if (header.encoding_mended) {
    causes.emplace_back("l'intestazione indicava una codifica del testo diversa da quella dello schema");
  }
  if (header.page_count_past_end) {
    causes.emplace_back("il file è più corto di quanto dichiara la sua intestazione");
  }
  if (causes.empty()) {
    causes.emplace_back("schema del database illeggibile");
  }
  return causes;
}

// What the repaired file is known to lack or hold out of place, for the operator.
std::string LossReport(const Blame& blame, const Outcome& outcome, const std::string& kept) {
  std::vector<std::string> parts = blame.opening;
  if (!blame.damaged_tables.empty()) {
    parts.push_back("pagine danneggiate in " + QuotedList(blame.damaged_tables));
  } else if (blame.schema_damaged) {
    parts.push_back("pagine danneggiate nello schema del database");
  } else if (!blame.only_indexes && blame.opening.empty()) {
    parts.push_back("pagine danneggiate");
  }
  if (outcome.lost_and_found_rows > 0) {
    const std::int64_t rows = outcome.lost_and_found_rows;
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga ritrovata fuori dalla sua tabella, in "
                               : " righe ritrovate fuori dalla loro tabella, in ") +
                    Quoted(outcome.lost_and_found));
  }
  for (const auto& [side, rows] : outcome.set_aside) {
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga messa da parte in " : " righe messe da parte in ") + Quoted(side));
  }
  for (const auto& [side, rows] : outcome.damaged_aside) {
    parts.push_back(
        std::to_string(rows) +
        (rows == 1 ? " riga danneggiata messa da parte in " : " righe danneggiate messe da parte in ") +
        Quoted(side));
  }
  if (outcome.rows_not_written > 0) {
    const std::int64_t rows = outcome.rows_not_written;
    parts.push_back(std::to_string(rows) +
                    (rows == 1 ? " riga letta ma non riscrivibile" : " righe lette ma non riscrivibili"));
  }
  if (!outcome.rebuilt.empty()) {
    parts.push_back("indice ricostruito dal contenuto per " + QuotedList(outcome.rebuilt));
  }
  if (!outcome.not_recreated.empty()) {
    std::string objects;
    for (const Outcome::LeftOut& object : outcome.not_recreated) {
      objects += (objects.empty() ? "" : ", ") + Quoted(object.name) + " (" + object.why + ")";
    }
    parts.push_back("oggetti non ricreati: " + objects);
  }
  std::string text = "Database riparato: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : "; ") + parts[i];
  }
  return text + "; l'originale danneggiato è in " + Quoted(kept) + ".";
}

// Names, with why, the objects of the damaged file that the fresh one lacks and that nothing reported yet.
void NoteObjectsLeftOut(sqlite3* fresh, const std::vector<SchemaObject>& schema, Outcome& outcome) {
  for (const SchemaObject& object : schema) {
    if (object.sql.empty() || InternalName(object.name)) {
      continue;
    }
    sqlite3_stmt* lookup = nullptr;
    sqlite3_prepare_v2(fresh, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1", -1, &lookup, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(lookup, sqlite3_finalize);
    sqlite3_bind_text(lookup, 1, object.name.c_str(), -1, SQLITE_TRANSIENT);
    if (lookup == nullptr || sqlite3_step(lookup) != SQLITE_DONE) {
      continue;
    }
    bool reported = false;
    for (const Outcome::LeftOut& known : outcome.not_recreated) {
      reported = reported || known.name == object.name;
    }
    if (reported) {
      continue;
    }
    // Why: what SQLite says of the definition on an empty in-memory database, where it is only parsed.
    std::string why = "la definizione salvata nel file non è valida";
    sqlite3* scratch = nullptr;
    if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* parsed = nullptr;
      if (sqlite3_prepare_v2(scratch, object.sql.c_str(), -1, &parsed, nullptr) != SQLITE_OK) {
        why += std::string(" (") + sqlite3_errmsg(scratch) + ")";
      }
      sqlite3_finalize(parsed);
    }
    sqlite3_close(scratch);
    outcome.not_recreated.push_back({object.name, why});
  }
}

// Reads off their b-trees in the damaged file, into the lost-and-found table, the rows of the tables that
// the fresh file lacks (a stored definition that no longer parses, say): the recovery extension leaves
// them out, since their pages belong to a table it knows of. Throws Failure when the fresh file fails or
// memory runs out; a table whose pages cannot be read is passed over.
void SalvageTablesLeftOut(const Connection& database, FreshWriter& writer,
                          const std::vector<SchemaObject>& schema) {
  for (const SchemaObject& object : schema) {
    if (object.type != "table" || object.root_page <= 0 || InternalName(object.name) ||
        writer.Holds(object.name) || !repair::EnsurePageTables(database)) {
      continue;
    }
    sqlite3_stmt* cells = nullptr;
    sqlite3_prepare_v2(
        database.Handle(),
        "WITH RECURSIVE pages(p) AS (SELECT ?1 UNION SELECT child FROM sqlite_dbptr('main'), "
        "pages WHERE pgno = p) SELECT pgno, cell, field, value FROM sqlite_dbdata('main') WHERE "
        "pgno IN (SELECT p FROM pages) ORDER BY pgno, cell, field",
        -1, &cells, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(cells, sqlite3_finalize);
    if (cells == nullptr) {
      continue;
    }
    sqlite3_bind_int64(cells, 1, object.root_page);
    // One row a cell: its row id (field -1), then its fields in order.
    std::int64_t page = -1;
    std::int64_t cell = -1;
    sqlite3_value* row_id = nullptr;
    std::vector<sqlite3_value*> fields;
    const auto put = [&] {
      if (page >= 0) {
        writer.PutFound(object.root_page, page, row_id, fields);
      }
      sqlite3_value_free(row_id);
      row_id = nullptr;
      for (sqlite3_value* field : fields) {
        sqlite3_value_free(field);
      }
      fields.clear();
    };
    try {
      int stepped = SQLITE_ROW;
      while ((stepped = sqlite3_step(cells)) == SQLITE_ROW) {
        if (sqlite3_column_int64(cells, 0) != page || sqlite3_column_int64(cells, 1) != cell) {
          put();
          page = sqlite3_column_int64(cells, 0);
          cell = sqlite3_column_int64(cells, 1);
        }
        sqlite3_value* value = sqlite3_value_dup(sqlite3_column_value(cells, 3));
        if (value == nullptr) {
          throw Failure(kOutOfMemory, "Memoria esaurita.");
        }
        if (sqlite3_column_int64(cells, 2) < 0) {
          sqlite3_value_free(row_id);
          row_id = value;
        } else {
          fields.push_back(value);
        }
      }
      put();
      if ((stepped & 0xff) == SQLITE_NOMEM) {
        throw Failure(kOutOfMemory, "Memoria esaurita.");
      }
    } catch (...) {
      page = -1;
      put();
      throw;
    }
  }
}

// Rebuilds the damaged file with the recovery extension into a fresh file beside it, checks and syncs
// that file (through the VFS named `vfs`), and returns what the operator must be told. The original is not
// touched. Throws Failure.
Outcome RecoverInto(const ScratchDatabase& fresh, Connection& database, const char* vfs,
                    const std::string& path, const std::vector<SchemaObject>& schema, const Blame& blame,
                    const std::vector<SuspectRow>& suspects, const ProgressReport& progress) {
  const std::int64_t original_size = SizeOf(fresh.Files(), path);
  const std::string fresh_path = NonUriPath(fresh.Files(), fresh.Path());
  Outcome outcome;
  {
    FreshWriter writer(fresh.Files(), fresh_path, path, schema, kGrowthFactor * original_size + kGrowthMargin,
                       repair::ReservedBytesOf(database), vfs);
    writer.PutBackInto(blame);
    {
      const HeapLimit memory(std::max(kLeastHeapLimit, 16 * original_size) + kLargestRecordBuffer);
      Recovery recovery(database.Handle(), writer);
      sqlite3_recover_config(recovery.Get(), SQLITE_RECOVER_LOST_AND_FOUND, const_cast<char*>(kLostAndFound));
      int keep_row_ids = 1;
      sqlite3_recover_config(recovery.Get(), SQLITE_RECOVER_ROWIDS, &keep_row_ids);
      // Each step reads or writes some of the damaged file; a run that takes more steps than the file has
      // bytes is going round in circles.
      const std::int64_t most_steps = original_size + 100000;
      std::int64_t steps = 0;
      // How far it is: the fresh file's size against the damaged one's, an estimate the meter keeps below
      // 100 % until the recovery has ended.
      StageMeter meter(progress, Stage::Recovering, original_size);
      while (sqlite3_recover_step(recovery.Get()) == SQLITE_OK) {
        StopIfRequested(path);
        if (++steps > most_steps) {
          throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(path) +
                                              ": la ricostruzione non finisce. Il file è rimasto com'era.");
        }
        if (meter.Due()) {
          meter.Report(SizeOf(fresh.Files(), fresh_path));
        }
      }
      meter.Finish();
      std::string message;
      const int finished = recovery.Finish(message);
      writer.FinishWriting();
      writer.RethrowIfStopped();
      if (finished != SQLITE_DONE && finished != SQLITE_OK) {
        if ((finished & 0xff) == SQLITE_NOMEM) {
          throw Failure(kOutOfMemory, "Memoria esaurita durante la riparazione di " + Quoted(path) +
                                          ". Il file è rimasto com'era.");
        }
        throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(path) + ": " +
                                            (message.empty() ? "errore sconosciuto" : message) +
                                            ". Il file è rimasto com'era.");
      }
    }
    if (sqlite3_get_autocommit(writer.Handle()) == 0) {
      writer.Run("COMMIT");
    }
    StopIfRequested(path);
    writer.Run("BEGIN");
    writer.PutBackOrphans(blame, schema);
    for (const SuspectRow& row : suspects) {
      writer.MoveAside(row);
    }
    writer.DropEmptySideTables();
    SalvageTablesLeftOut(database, writer, schema);
    writer.Run("COMMIT");
    writer.KeepVirtualTables();
    NoteObjectsLeftOut(writer.Handle(), schema, writer.Result());
    writer.Result().objects = writer.CountObjects();
    outcome = std::move(writer.Result());
  }
  // The fresh file goes to the disk while it is checked (it is only read). Its journal mode and its
  // permissions do not matter: its bytes are written back into the original's own file, which keeps its
  // mode, and the write-back gives page 1 the original's journal mode.
  platform::SyncInBackground sync(fresh.Files(), fresh.Path());
  {
    const Connection check(fresh.Files(), fresh_path, OpenMode::ReadOnly, vfs);
    const InterruptOnStopRequest stoppable(check);
    const std::vector<std::string> problems = IntegrityProblems(check, "integrity_check");
    StopIfRequested(path);
    if (!problems.empty()) {
      throw Failure(kDatabaseDamaged, "La copia riparata di " + Quoted(path) +
                                          " non ha superato la verifica: " + problems.front() +
                                          ". Il file è rimasto com'era.");
    }
  }
  sync.Finish();
  fresh.Files().SyncFolderOf(fresh.Path());
  return outcome;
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
  const bool schema_unreadable = open_failure.has_value();
  // The check, an index rebuild and the recovery's reads stop at once on a stop request.
  std::optional<InterruptOnStopRequest> stoppable(std::in_place, *database);

  ReportProgress(progress, Stage::Checking);
  const CheckResult check = CheckDamagedFile(*database);
  StopIfRequested(path);
  if (check.Sound() && !schema_unreadable) {
    return {};
  }
  const std::vector<SchemaObject> schema = ReadSchemaIfReadable(*database);
  Blame blame = BlameOf(check, schema);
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
