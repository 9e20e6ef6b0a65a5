// What the engine's compaction and repair share: exclusive use of a file for one connection, the integrity
// check, and the file steps around SQLite (creating a new file without ever replacing one, giving a new
// file the permission bits and owner of the file it stands in for, and paths that SQLite takes literally).
#pragma once

#include <string>
#include <utility>
#include <vector>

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

// Creates `path` as a new empty file; never opens or replaces an existing one, so no other file can be
// written through the name. Returns 0, or the errno-style reason it could not (EEXIST when something is
// already there).
int CreateNewEmptyFile(const std::string& path) noexcept;

// Gives `target` the permission bits of `model` and, where this process may, its owner and group. Never
// throws; returns false when the permission bits could not be set.
bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept;

// True when something (a file, a folder, a link) exists at `path`, or when the path cannot be examined.
bool PathTaken(const std::string& path) noexcept;

// True when the folder that would hold `path` exists.
bool FolderOfExists(const std::string& path) noexcept;

// Removes a file of the engine's own making, ignoring every error: used only to clean up after a failure.
void RemoveQuietly(const std::string& path) noexcept;

// A database file of the engine's own making (a compacted copy, a repair's fresh file), removed with its
// -journal, -wal and -shm companions on the way out unless the work got to the end: a half-written or
// unchecked file must never be taken for a good one.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(std::string path) : path_(std::move(path)) {}
  ~ScratchDatabase() {
    if (!done_) {
      for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
        RemoveQuietly(path_ + companion);
      }
    }
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& Path() const noexcept { return path_; }
  // The file is finished and in place: keep it.
  void Done() noexcept { done_ = true; }

 private:
  std::string path_;
  bool done_ = false;
};

// `path` made absolute (or, should that fail, kept from starting with "file:"), so SQLite never reads it
// as a URI. Never throws Failure.
std::string NonUriPath(const std::string& path);

}  // namespace collegamenti::engine
