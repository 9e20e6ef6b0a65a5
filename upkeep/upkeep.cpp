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

void Upkeep::Compact(const std::string& database) {
  const std::string temporary = TemporaryPathFor(database);

  // A leftover temporary file is removed before the engine writes a new one. When the database itself is
  // missing, the leftover may be the only copy of the data (a copy back that failed, or a run cut short
  // after the database was deleted), so it is kept; the compaction below then reports the missing file.
  const bool only_copy_left = KnownAbsent(database) && !KnownAbsent(temporary);
  if (!only_copy_left) {
    ResumeNext(record_, [&] { platform_.RemoveFile(temporary); });
  }
  // Whatever the removal recorded (usually that there was no such file) does not count.
  record_.Clear();

  ResumeNext(record_, [&] { engine_.CompactDatabase(database, temporary); });
  if (record_.IsSet()) {
    return;  // the database has not been touched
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
