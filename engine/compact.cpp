// DBEngine::CompactDatabase: a compacted copy of a database written with VACUUM INTO, made durable and
// checked before it is reported as done.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/file_steps.h"
#include "engine/progress.h"
#include "engine/sqlite.h"
#include "platform/file_system.h"
#include "platform/files.h"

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
  switch (const int error = files.CreateExclusive(destination)) {
    case 0:
      return;
    case EEXIST:
      throw Failure(kDestinationExists,
                    "Impossibile compattare in " + Quoted(destination) + ": il file esiste già.");
    case EACCES:
    case EPERM:
    case EROFS:
      throw Failure(kReadOnly, "Impossibile scrivere in " + Quoted(destination) +
                                   ": il file è di sola lettura o mancano le autorizzazioni.");
    case ENOSPC:
      throw Failure(kDiskFull, "Spazio su disco insufficiente per " + Quoted(destination) + ".");
    default:
      throw Failure(kInvalidPath, Quoted(destination) + " non è un percorso valido (errore di sistema " +
                                      std::to_string(error) + ").");
  }
}

// The file change counter of a database header (bytes 24 to 27), which every committed write in rollback
// journal mode advances, as text.
std::string CounterText(const unsigned char* bytes) {
  return std::to_string((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                        (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]});
}

// The counter read through the connection's own file handle: opening and closing the file anew would
// drop the locks this process holds on it.
std::string CounterThrough(const Connection& connection) {
  sqlite3_file* file = nullptr;
  unsigned char bytes[4] = {};
  if (sqlite3_file_control(connection.Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr ||
      file->pMethods->xRead(file, bytes, 4, 24) != SQLITE_OK) {
    return {};
  }
  return CounterText(bytes);
}

std::string CounterOnDisk(platform::FileSystem& files, const std::string& path) {
  const std::string bytes = files.ReadBytes(path, 24, 4);
  if (bytes.size() != 4) {
    return {};
  }
  return CounterText(reinterpret_cast<const unsigned char*>(bytes.data()));
}

// True when a companion file holds something a connection wrote: a rollback journal with a header (a
// transaction under way, or a hot journal left by a crash), or a write-ahead log with frames. An empty
// journal, or one whose header was zeroed, is what the TRUNCATE and PERSIST journal modes keep beside a
// database between transactions; an empty log is what a checkpoint leaves.
bool HoldsJournalContent(platform::FileSystem& files, const std::string& path, bool log) {
  const std::string header = files.ReadBytes(path, 0, 8);
  if (header.size() != 8) {
    return false;  // absent, unreadable at this instant, or shorter than any header
  }
  return log || std::any_of(header.begin(), header.end(), [](char c) { return c != 0; });
}

// What the journal and write-ahead log beside the file hold, as text: for each one that holds content,
// its stamp. Another connection that writes after the compaction changes this, in every journal mode;
// a companion that holds nothing, or holds what it held when the compaction let go, does not.
std::string CompanionsState(platform::FileSystem& files, const std::string& path) {
  std::string state;
  for (const auto& [suffix, log] : {std::pair{"-journal", false}, std::pair{"-wal", true}}) {
    const std::string companion = path + suffix;
    state += '/';
    if (HoldsJournalContent(files, companion, log)) {
      state += files.Stamp(companion) + "+";
    }
  }
  return state;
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
// already written to the destination. SQLite calls back every few thousand steps of its virtual machine;
// the call reads the clock, and looks at the destination's size only when a report is due.
class CopyProgress {
 public:
  CopyProgress(platform::FileSystem& files, const Connection& connection, std::string destination,
               const ProgressReport& progress)
      : files_(files),
        connection_(connection),
        destination_(std::move(destination)),
        meter_(progress, Stage::Copying, progress ? ExpectedCopyBytes(connection) : 0) {
    if (progress) {
      sqlite3_progress_handler(connection_.Handle(), kStepsBetweenCalls, &CopyProgress::OnSteps, this);
    }
  }
  ~CopyProgress() { sqlite3_progress_handler(connection_.Handle(), 0, nullptr, nullptr); }
  CopyProgress(const CopyProgress&) = delete;
  CopyProgress& operator=(const CopyProgress&) = delete;

  void Finish() noexcept { meter_.Finish(); }

 private:
  static constexpr int kStepsBetweenCalls = 4096;

  // Called by SQLite from inside the copy; never throws, and returns 0 so the copy goes on.
  static int OnSteps(void* self) noexcept {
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

}  // namespace

CompactionStamp DBEngine::CompactDatabase(const std::string& source, const std::string& destination,
                                          const ProgressReport& progress) {
  Connection database(source, OpenMode::ReadWrite);
  // A file this process may not write could never be replaced by its compacted copy: refused before any
  // work is done or any file is made.
  if (sqlite3_db_readonly(database.Handle(), "main") == 1 || files_.WriteProtected(source)) {
    throw Failure(kReadOnly, "Impossibile compattare " + Quoted(source) +
                                 ": il file è di sola lettura o mancano le autorizzazioni per scriverlo.");
  }
  // Held until `database` closes, after the copy has been checked: nobody can change the source while
  // the copy is made, and a file somebody else is using is refused rather than copied mid-change.
  TakeExclusiveUse(database);
  const bool write_ahead_log = JournalModeOf(database) == "wal";

  CreateDestination(files_, destination);
  ScratchDatabase partial(files_, destination);
  // Readable by its owner only while it fills; it gets the source's permission bits once it is whole.
  files_.RestrictToOwner(destination);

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
    CopyProgress copying(files_, database, destination, progress);
    // The path is a bound value, never part of the SQL text; made absolute, SQLite cannot read it as a URI.
    Statement vacuum(database, "VACUUM INTO ?1");
    vacuum.Bind(1, NonUriPath(destination));
    vacuum.Run();
    copying.Finish();
  } catch (const Failure& failure) {
    throw Failure(failure.Number(), "Compattazione di " + Quoted(source) + " in " + Quoted(destination) +
                                        " non riuscita: " + failure.Description());
  }
  database.Execute(("PRAGMA main.synchronous = " + std::to_string(synchronous)).c_str());
  platform::SyncInBackground copy_on_disk(files_, destination);

  ReportProgress(progress, Stage::CheckingCopy);
  {
    const Connection copy(NonUriPath(destination), OpenMode::ReadOnly);
    const std::vector<std::string> problems = IntegrityProblems(copy, "quick_check");
    if (!problems.empty()) {
      throw Failure(kDatabaseDamaged, "La copia compattata " + Quoted(destination) +
                                          " non ha superato la verifica: " + problems.front());
    }
  }
  if (write_ahead_log) {
    // VACUUM INTO writes a file with a rollback journal; the copy keeps the source's journal mode.
    Connection copy(NonUriPath(destination), OpenMode::ReadWrite);
    copy.Execute("PRAGMA main.journal_mode = WAL");
  }
  files_.CopyModeAndOwner(source, destination);
  // Whatever the source's bits, its owner can always write and delete the copy: a copy nobody may write
  // would stop every later compaction.
  files_.LetOwnerWrite(destination);

  // The copy and its folder entry reach the disk here, before anyone may delete the source on the strength
  // of this copy: what the sync beside the check has not covered (the journal mode, the permission bits),
  // the second one does.
  ReportProgress(progress, Stage::SavingCopy);
  copy_on_disk.Finish();
  files_.SyncFile(destination);
  files_.SyncFolderOf(destination);

  // The state the copy stands for, taken while nobody else can write: a log's pages are first moved into
  // the file, so that closing this connection leaves the file as it is now.
  if (write_ahead_log) {
    database.Execute("PRAGMA main.wal_checkpoint(TRUNCATE)");
  }
  files_.WaitPastTimeStamp(source);
  const std::string stamp = files_.Stamp(source);
  const std::string counter = CounterThrough(database);
  CompactionStamp compacted;
  if (!stamp.empty() && !counter.empty()) {
    compacted = CompactionStamp(source, stamp + "/" + counter + CompanionsState(files_, source));
  }
  partial.Done();
  return compacted;
}

void DBEngine::ConfirmUnchangedSinceCompaction(const std::string& source, const CompactionStamp& compacted) {
  if (compacted.Empty() || compacted.Source() != source) {
    throw Failure(kFileInUse, "Impossibile confermare che " + Quoted(source) +
                                  " non sia cambiato: non risulta compattato da questo processo.");
  }
  const std::string stamp = files_.Stamp(source);
  const std::string counter = CounterOnDisk(files_, source);
  if (stamp.empty() || counter.empty() ||
      stamp + "/" + counter + CompanionsState(files_, source) != compacted.State()) {
    throw Failure(kFileInUse, "Impossibile sostituire " + Quoted(source) +
                                  " con la copia compattata: il file è stato modificato da un altro processo"
                                  " durante la compattazione.");
  }
}

}  // namespace collegamenti::engine
