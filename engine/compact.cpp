// DBEngine::CompactDatabase: a compacted copy of a database written with VACUUM INTO, made durable and
// checked before it is reported as done.
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/file_steps.h"
#include "engine/sqlite.h"
#include "platform/files.h"

namespace collegamenti::engine {
namespace {

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// Removes the destination on the way out unless the compaction got to the end: a half-written or unchecked
// copy must never be taken for a good one.
class PartialCopy {
 public:
  explicit PartialCopy(std::string path) : path_(std::move(path)) {}
  ~PartialCopy() {
    if (!done_) {
      RemoveQuietly(path_);
      RemoveQuietly(path_ + "-journal");
      RemoveQuietly(path_ + "-wal");
      RemoveQuietly(path_ + "-shm");
    }
  }
  PartialCopy(const PartialCopy&) = delete;
  PartialCopy& operator=(const PartialCopy&) = delete;
  void Done() noexcept { done_ = true; }

 private:
  std::string path_;
  bool done_ = false;
};

// Creates the destination as a new empty file, so that the copy never lands on anything that was there.
void CreateDestination(const std::string& destination) {
  if (destination.empty()) {
    throw Failure(kInvalidPath, "'' non è un percorso valido.");
  }
  if (!FolderOfExists(destination)) {
    throw Failure(kInvalidPath, Quoted(destination) + " non è un percorso valido: la cartella non esiste.");
  }
  switch (const int error = CreateNewEmptyFile(destination)) {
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

}  // namespace

void DBEngine::CompactDatabase(const std::string& source, const std::string& destination) {
  Connection database(source, OpenMode::ReadWrite);
  // Held until `database` closes, after the copy has been checked: nobody can change the source while
  // the copy is made, and a file somebody else is using is refused rather than copied mid-change.
  TakeExclusiveUse(database);
  const bool write_ahead_log = JournalModeOf(database) == "wal";

  CreateDestination(destination);
  PartialCopy partial(destination);
  // Readable by its owner only while it fills; it gets the source's permission bits once it is whole.
  std::error_code ignored;
  std::filesystem::permissions(platform::PathFromUtf8(destination),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ignored);

  try {
    // The path is a bound value, never part of the SQL text; made absolute, SQLite cannot read it as a URI.
    Statement vacuum(database, "VACUUM INTO ?1");
    vacuum.Bind(1, AbsolutePath(destination));
    vacuum.Run();
  } catch (const Failure& failure) {
    throw Failure(failure.Number(), "Compattazione di " + Quoted(source) + " in " + Quoted(destination) +
                                        " non riuscita: " + failure.Description());
  }

  {
    const Connection copy(AbsolutePath(destination), OpenMode::ReadOnly);
    const std::vector<std::string> problems = IntegrityProblems(copy, "quick_check");
    if (!problems.empty()) {
      throw Failure(kDatabaseDamaged, "La copia compattata " + Quoted(destination) +
                                          " non ha superato la verifica: " + problems.front());
    }
  }
  if (write_ahead_log) {
    // VACUUM INTO writes a file with a rollback journal; the copy keeps the source's journal mode.
    Connection copy(AbsolutePath(destination), OpenMode::ReadWrite);
    copy.Execute("PRAGMA main.journal_mode = WAL");
  }
  CopyModeAndOwner(source, destination);

  // VACUUM INTO does not sync what it writes: the copy and its folder entry reach the disk here, before
  // anyone may delete the source on the strength of this copy.
  platform::SyncFile(destination);
  platform::SyncFolderOf(destination);
  partial.Done();
}

}  // namespace collegamenti::engine
