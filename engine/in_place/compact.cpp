// DBEngine::CompactDatabase and CompactInPlace: a compacted copy of a database written with VACUUM INTO
// while the database is held exclusively, made durable and checked before anything relies on it; in place,
// the copy is then written back into the database's own file under the same hold (file_steps.h).
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/in_place/bulk_io_vfs.h"
#include "engine/in_place/file_steps.h"
#include "engine/in_place/write_back.h"
#include "engine/progress.h"
#include "engine/sqlite/sqlite.h"
#include "platform/file_system.h"

namespace collegamenti::engine {
namespace {

// Creates the destination as a new empty file, so that the copy never lands on anything that was there.
void CreateDestination(platform::FileSystem& files, const std::string& destination) {
  if (destination.empty()) {
    throw Failure(kInvalidPath, "'' non è un percorso valido.");
  }
  if (!files.FolderOfExists(destination)) {
    throw Failure(kInvalidPath, Quoted(destination) + " non è un percorso valido: la cartella non esiste.");
  }
  try {
    files.CreateExclusive(destination);
  } catch (const Failure& failure) {
    // The file system's number, decided once per system error, told in the engine's own numbers.
    switch (failure.Number()) {
      case platform::kFileAlreadyExists:
        throw Failure(kDestinationExists,
                      "Impossibile compattare in " + Quoted(destination) + ": il file esiste già.");
      case platform::kPermissionDenied:
        throw Failure(kReadOnly, "Impossibile scrivere in " + Quoted(destination) +
                                     ": il file è di sola lettura o mancano le autorizzazioni.");
      case platform::kDiskFull:
        throw Failure(kDiskFull, "Spazio su disco insufficiente per " + Quoted(destination) + ".");
      default:
        throw Failure(kInvalidPath,
                      Quoted(destination) + " non è un percorso valido: " + failure.Description());
    }
  }
}

// The bytes a compacted copy of the connection's main database is expected to take: its pages less the free
// ones. 0 when that cannot be read, which only leaves the copy's progress unknown.
std::int64_t ExpectedCopyBytes(const Connection& connection) {
  try {
    const auto pragma = [&connection](const char* sql) {
      Statement statement(connection, sql);
      return statement.Step() ? statement.Integer(0) : 0;
    };
    const std::int64_t pages = pragma("PRAGMA main.page_count") - pragma("PRAGMA main.freelist_count");
    return std::max<std::int64_t>(pages, 0) * pragma("PRAGMA main.page_size");
  } catch (const Failure&) {
    return 0;
  }
}

// Reports the copy's progress while VACUUM INTO runs on the connection: the share of the expected size
// already written to the destination; and stops the copy (SQLITE_INTERRUPT) once a stop is requested.
// SQLite calls back every few thousand steps of its virtual machine; the call reads the clock, and looks
// at the destination's size only when a report is due.
class CopyProgress {
 public:
  CopyProgress(platform::FileSystem& files, const Connection& connection, std::string destination,
               const ProgressReport& progress)
      : files_(files),
        connection_(connection),
        destination_(std::move(destination)),
        meter_(progress, Stage::Copying, progress ? ExpectedCopyBytes(connection) : 0) {
    sqlite3_progress_handler(connection_.Handle(), kStepsBetweenCalls, &CopyProgress::OnSteps, this);
  }
  ~CopyProgress() { sqlite3_progress_handler(connection_.Handle(), 0, nullptr, nullptr); }
  CopyProgress(const CopyProgress&) = delete;
  CopyProgress& operator=(const CopyProgress&) = delete;

  void Finish() noexcept { meter_.Finish(); }

 private:
  static constexpr int kStepsBetweenCalls = 4096;

  // Called by SQLite from inside the copy; never throws, and returns 0 so the copy goes on, 1 to stop it.
  static int OnSteps(void* self) noexcept {
    if (StopRequested()) {
      return 1;
    }
    auto& progress = *static_cast<CopyProgress*>(self);
    if (progress.meter_.Due()) {
      progress.meter_.Report(std::max<std::int64_t>(progress.files_.SizeOf(progress.destination_), 0));
    }
    return 0;
  }

  platform::FileSystem& files_;
  const Connection& connection_;
  std::string destination_;
  StageMeter meter_;
};

// The copy's path as VACUUM INTO is given it: absolute, so that SQLite cannot read it as a URI, and in the
// form the system's file layer takes. Empty for an empty path, which CreateDestination refuses.
std::string CopyTarget(platform::FileSystem& files, const std::string& destination) {
  return destination.empty() ? std::string() : files.DatabaseLayerPath(NonUriPath(files, destination));
}

// Writes the compacted copy of the database that `database` holds (through `bulk`, which gathers the writes
// to the copy's target) at `copy`'s path, synced with its folder and checked, in write-ahead-log mode when
// `write_ahead_log`; the copy is removed again unless the caller marks it done. Throws Failure: 3026 naming
// the copy when the disk fills while it is written, 3049 when it fails the check, or what the copy, its check
// or its syncs met; the source is not written.
void WriteCompactedCopy(platform::FileSystem& files, Connection& database, const BulkIoVfs& bulk,
                        const std::string& source, const ScratchDatabase& copy,
                        const ProgressReport& progress, bool write_ahead_log) {
  const std::string& destination = copy.Path();
  // Readable by its owner only while it fills; it gets the source's permission bits once it is whole.
  files.RestrictToOwner(destination);

  // VACUUM INTO writes the copy at the source's synchronous level, and would wait for the copy to reach the
  // disk before the check below could start. Written without syncs, the copy goes to the disk while it is
  // checked, and the sync further down waits for what is left; the source's own level is back before
  // anything else is written through this connection.
  const std::int64_t synchronous = [&] {
    Statement level(database, "PRAGMA main.synchronous");
    return level.Step() ? level.Integer(0) : std::int64_t{2};
  }();
  database.Execute("PRAGMA main.synchronous = OFF");
  try {
    CopyProgress copying(files, database, destination, progress);
    // The path is a bound value, never part of the SQL text.
    Statement vacuum(database, "VACUUM INTO ?1");
    vacuum.Bind(1, bulk.GatheredPath());
    vacuum.Run();
    bulk.ThrowIfGatheredWriteFailed(destination);
    copying.Finish();
  } catch (const Failure& failure) {
    // SQLite tells a full disk on the connection, which names the source; the file that could not grow is
    // the copy, and the source has not been written.
    if (failure.Number() == kDiskFull) {
      throw Failure(kDiskFull, "Spazio su disco insufficiente per " + Quoted(destination) +
                                   ": compattazione di " + Quoted(source) + " non riuscita. Il database " +
                                   Quoted(source) + " è rimasto com'era.");
    }
    throw Failure(failure.Number(), "Compattazione di " + Quoted(source) + " in " + Quoted(destination) +
                                        " non riuscita: " + failure.Description());
  }
  database.Execute(("PRAGMA main.synchronous = " + std::to_string(synchronous)).c_str());
  // Should the copy be left as the only one, it carries the source's permission bits; whatever those
  // are, its owner can always write and delete it. Given before the sync starts, they reach the disk with
  // it. A copy switched to write-ahead-log mode after its check is synced once more for that.
  files.CopyModeAndOwner(source, destination);
  files.LetOwnerWrite(destination);
  platform::SyncInBackground copy_on_disk(files, destination, !write_ahead_log);

  ReportProgress(progress, Stage::CheckingCopy);
  {
    const Connection checked(files, NonUriPath(files, destination), OpenMode::ReadOnly, database.Vfs());
    const InterruptOnStopRequest stoppable(checked);
    const std::vector<std::string> problems = IntegrityProblems(checked, "quick_check");
    StopIfRequested(source);
    if (!problems.empty()) {
      throw Failure(kDatabaseDamaged, "La copia compattata " + Quoted(destination) +
                                          " non ha superato la verifica: " + problems.front());
    }
  }
  // The copy and its folder entry reach the disk here, before anything of the source is written on the
  // strength of this copy.
  ReportProgress(progress, Stage::SavingCopy);
  copy_on_disk.Finish();
  if (write_ahead_log) {
    {
      Connection copied(files, NonUriPath(files, destination), OpenMode::ReadWrite, database.Vfs());
      copied.Execute("PRAGMA main.journal_mode = WAL");
    }
    files.SyncFile(destination);
    files.SyncFolderOf(destination);
  }
}

// The source held for this process alone, refused before anything is made when this process may not
// write it: a file that cannot be written could never take its compacted copy back.
Connection HoldSource(platform::FileSystem& files, const std::string& source, const char* vfs) {
  const auto refusal = [&source] {
    return Failure(kReadOnly, "Impossibile compattare " + Quoted(source) +
                                  ": il file è di sola lettura o mancano le autorizzazioni per scriverlo.");
  };
  if (files.WriteProtected(source)) {
    throw refusal();
  }
  std::optional<Connection> database;
  try {
    database.emplace(HoldExclusively(files, source, OpenMode::ReadWrite, vfs));
  } catch (const Failure& failure) {
    if (failure.Number() == kReadOnly) {
      throw refusal();
    }
    throw;
  }
  if (sqlite3_db_readonly(database->Handle(), "main") == 1) {
    throw refusal();
  }
  return std::move(*database);
}

}  // namespace

void DBEngine::CompactDatabase(const std::string& source, const std::string& destination,
                               const ProgressReport& progress) {
  // Held until the copy has been checked: nobody can change the source while the copy is made, and a file
  // somebody else is using is refused rather than copied mid-change. The source, the copy and its check are
  // read and written through the bulk-I/O VFS, which outlives their connections.
  const BulkIoVfs bulk(layer_.Vfs(), CopyTarget(files_, destination));
  Connection database = HoldSource(files_, source, bulk.Name());
  CreateDestination(files_, destination);
  ScratchDatabase copy(files_, destination);
  // VACUUM INTO writes a file with a rollback journal; a copy that stays a file of its own keeps the
  // source's journal mode. (Written back in place, page 1 takes it from the database itself.)
  WriteCompactedCopy(files_, database, bulk, source, copy, progress, JournalModeOf(database) == "wal");
  copy.Done();
}

void DBEngine::CompactInPlace(const std::string& database, const std::string& temporary,
                              const ProgressReport& progress) {
  RefuseInterruptedWriteBack(files_, database, layer_.Vfs());
  // Until the write-back begins, a stop request ends the compaction with the database as it was and the
  // copy removed; whatever failure the stop caused (an interrupted statement, a wait cut short) is the
  // stop's. From the write-back on the request waits: the copy is written back whole first.
  bool writing_back = false;
  // The copy goes once the database is whole and synced, beside the cut of the database's end; its removal
  // needs no sync of its folder: brought back by a power cut, it stands beside a whole database, as a
  // leftover the next compaction or repair removes.
  std::optional<Failure> removal_failed;
  const auto remove_copy = [&]() noexcept {
    try {
      files_.RemoveEntry(temporary);
    } catch (const Failure& failure) {
      removal_failed = failure;
    }
  };
  try {
    // One hold from the copy to the end of the write-back: no other connection reads or writes the file
    // in between, so the copy is all of it and nobody's commit can be lost. Held through the bulk-I/O VFS,
    // as the copy and its check are.
    const BulkIoVfs bulk(layer_.Vfs(), CopyTarget(files_, temporary));
    Connection held = HoldSource(files_, database, bulk.Name());
    CreateDestination(files_, temporary);
    ScratchDatabase copy(files_, temporary);
    WriteCompactedCopy(files_, held, bulk, database, copy, progress, false);
    StopIfRequested(database);
    std::optional<WriteBackInPlace> write_back(std::in_place, held, temporary);
    write_back->ReserveSpace();
    // From the first write into the database on, the copy may be the only whole one: it stays.
    copy.Done();
    writing_back = true;
    try {
      write_back->Run(progress, remove_copy);
    } catch (const Failure&) {
      // Stopped before its mark, the write-back left the database as it was, and the copy can go (let go
      // of first: Windows removes no file that is open).
      writing_back = write_back->Marked();
      if (!writing_back) {
        write_back.reset();
        files_.RemoveQuietly(temporary);
      }
      throw;
    }
  } catch (const Failure& failure) {
    if (!writing_back) {
      if (StopRequested()) {
        throw StoppedBeforeWriting(database);
      }
      throw;
    }
    throw Failure(failure.Number(), "Impossibile scrivere la copia compattata in " + Quoted(database) + ": " +
                                        failure.Description() + " Il database " + Quoted(database) +
                                        " non è utilizzabile: i dati si trovano ora soltanto in " +
                                        Quoted(temporary) + ".");
  }
  // The database is compacted; a copy that could not be removed stays beside it, and the failure says so.
  if (removal_failed) {
    throw *removal_failed;
  }
}

void DBEngine::CheckSound(const std::string& path) {
  // Opened as OpenDatabase opens it: a read-only connection, the last to close, would leave the -shm of a
  // database in WAL mode behind.
  const Connection connection(files_, path, OpenMode::ReadWrite, layer_.Vfs());
  const std::vector<std::string> problems = IntegrityProblems(connection, "quick_check");
  if (!problems.empty()) {
    throw Failure(kDatabaseDamaged, "Il database " + Quoted(path) + " è danneggiato: " + problems.front());
  }
}

}  // namespace collegamenti::engine
