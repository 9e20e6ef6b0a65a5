// What the engine's compaction and repair share: exclusive use of a file for one connection, the integrity
// check, and the file steps around SQLite (a file of the engine's own making that goes unless it is
// finished, and paths that SQLite takes literally). Every file step goes through the engine's FileSystem.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace collegamenti::engine {

class Connection;

// Takes the file for `connection` alone until it closes: no other connection, of this process or another,
// can read or write it meanwhile. Throws Failure 3045 when another connection is reading or writing it,
// 3051 when the file cannot be written.
void TakeExclusiveUse(Connection& connection);

// The journal mode of the connection's main database, in lower case ("delete", "wal", ...). Throws Failure.
std::string JournalModeOf(const Connection& connection);

// What `pragma` ("integrity_check" or "quick_check") finds wrong, one line a problem; empty when the file
// is sound. A check that cannot even run because the file is damaged counts as one problem. Throws
// Failure for any other reason it cannot run (3045 in use, 7 out of memory, ...).
std::vector<std::string> IntegrityProblems(const Connection& connection, const char* pragma);

// True when something (a file, a folder, a link) exists at `path`, or when the path cannot be examined.
inline bool PathTaken(platform::FileSystem& files, const std::string& path) noexcept {
  return files.KindOf(path) != platform::PathKind::Missing;
}

// A database file of the engine's own making (a compacted copy, a repair's fresh file), removed with its
// -journal, -wal and -shm companions on the way out unless the work got to the end: a half-written or
// unchecked file must never be taken for a good one.
class ScratchDatabase {
 public:
  ScratchDatabase(platform::FileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}
  ~ScratchDatabase() {
    if (!done_) {
      for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
        files_.RemoveQuietly(path_ + companion);
      }
    }
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& Path() const noexcept { return path_; }
  // The file system the file lives on.
  platform::FileSystem& Files() const noexcept { return files_; }
  // The file is finished and in place: keep it.
  void Done() noexcept { done_ = true; }

 private:
  platform::FileSystem& files_;
  std::string path_;
  bool done_ = false;
};

// `path` made absolute (or, should that fail, kept from starting with "file:"), so SQLite never reads it
// as a URI. Never throws Failure.
std::string NonUriPath(const std::string& path);

}  // namespace collegamenti::engine
