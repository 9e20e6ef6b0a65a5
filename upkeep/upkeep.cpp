#include "upkeep/upkeep.h"

#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace collegamenti::upkeep {
namespace {

// True only when `path` is known not to exist. A path that cannot be examined counts as present.
bool KnownAbsent(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(platform::PathFromUtf8(path), error);
  return status.type() == std::filesystem::file_type::not_found;
}

}  // namespace

std::string TemporaryPathFor(const std::string& database) {
  return database + "~";
}

void Upkeep::Repair(const std::string& database) {
  ResumeNext(record_, [&] { engine_.RepairDatabase(database); });
}

void Upkeep::Compact(const std::string& named) {
  // Through a symbolic link every step works on the file the link leads to, with the temporary file beside
  // it: replacing the link would leave the real file as it was and the link pointing at a copy.
  const std::string database = platform::LinkTarget(named);
  const std::string temporary = TemporaryPathFor(database);

  // A leftover temporary file is removed before the engine writes a new one, but only when the database
  // opens as one. Otherwise (missing, empty, not a database, damaged, in use) the leftover may be the only
  // copy of the data, left by a copy back that failed or a run cut short after the database was deleted:
  // it is kept, and the report says where it is.
  if (!KnownAbsent(temporary)) {
    try {
      engine_.OpenDatabase(database);
    } catch (const Failure& failure) {
      record_.Record(Failure(failure.Number(),
                             failure.Description() + " La copia compattata è in '" + temporary + "'."));
      return;
    }
  }
  ResumeNext(record_, [&] { platform_.RemoveFile(temporary); });
  // Whatever the removal recorded (usually that there was no such file) does not count.
  record_.Clear();

  ResumeNext(record_, [&] { engine_.CompactDatabase(database, temporary); });
  if (record_.IsSet()) {
    return;  // the database has not been touched
  }
  BeforeReplacing(database);

  // Somebody who wrote to the database after the engine let it go has changed what the copy stands for:
  // the database is newer than the copy and stays, and the copy, now stale, goes.
  ResumeNext(record_, [&] { engine_.ConfirmUnchangedSinceCompaction(database); });
  if (record_.IsSet()) {
    try {
      platform_.RemoveFile(temporary);
    } catch (const Failure&) {
      // The database is whole; a stale copy left behind is removed by the next compaction.
    }
    return;
  }

  // The compacted copy is on disk (file and folder synced) before the database is deleted, and the copy
  // back is synced before the temporary file goes.
  ResumeNext(record_, [&] { platform_.RemoveFile(database); });
  ResumeNext(record_, [&] { platform_.CopyFileTo(temporary, database); });
  if (!record_.IsSet()) {
    ResumeNext(record_, [&] { platform_.RemoveFile(temporary); });
  }
  // With the record set, the temporary file stays: it holds the compacted data, and after a failed copy
  // it is the only copy left.
}

}  // namespace collegamenti::upkeep
