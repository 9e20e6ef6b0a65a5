// What the engine's compaction and repair share: a file held by one connection alone, a copy of the held
// file's bytes, the integrity check, and the file steps around SQLite (a file of the engine's own making
// that goes unless it is finished, and paths that SQLite takes literally). Every file step by path goes
// through the engine's FileSystem; the held file itself is read and written only through its connection's
// own SQLite file handle, since opening and closing another descriptor of it would drop this process's
// locks on it (POSIX drops all of a process's locks on a file at any close). The write-back of a fresh file
// into the held file is in write_back.h.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/stop_request.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/progress.h"
#include "engine/sqlite/sqlite.h"
#include "platform/file_system.h"

namespace collegamenti::engine {

// Opens `path` in `mode` (ReadWrite, or ReadWriteDamagedSchema with writable_schema on) for one connection
// that holds the file alone until it closes: no other connection, of this process or another, can read or
// write it meanwhile, in any journal mode (in write-ahead-log mode the log's index lives in the
// connection's memory), and the file holds every committed change (a log is checkpointed into it and
// emptied). Taking the file writes no byte of it: the lock's transaction is rolled back, never committed
// (a hot journal left by a crash is played back, as any open does). While another connection holds a
// lock, the connection is closed, so that this process holds none and the other can commit, and is opened
// again after a short pause, within one statement's wait and the run's budget (sqlite.h), and not once a
// stop has been requested. Throws Failure 3045 when the file stays in use, 3051 when it cannot be written, or
// what opening it throws. `vfs` names the VFS to open it through (SQLite's default when null);
// `before_first_read`, when given, is called on each fresh connection before anything is read (and may throw
// to end the attempts).
Connection HoldExclusively(platform::FileSystem& files, const std::string& path, OpenMode mode,
                           const char* vfs = nullptr,
                           const std::function<void(Connection&)>& before_first_read = {});

// The bytes on disk of the file a connection holds, to be read from another thread while the connection
// goes on reading: its SQLite file handle beneath a mended header, with the file layer's own methods as
// they are when this is made. Made on the connection's own thread before anything layers itself over the
// handle: the recovery extension swaps the handle's methods for its own while it runs, and reads through
// those from a second thread would race with it and see its changes to page 1. The file layer reads at an
// offset of each call's own (pread; overlapped reads on Windows), so two threads can read at once. The
// connection must outlive it.
class HeldFileBytes {
 public:
  explicit HeldFileBytes(const Connection& held);
  const std::string& Path() const noexcept { return path_; }
  // The VFS the connection reads the file through.
  const char* Vfs() const noexcept { return vfs_; }

  // The file's size, and `size` bytes from `offset`. Throw Failure 3043.
  std::int64_t Size() const;
  void Read(void* bytes, std::int64_t size, std::int64_t offset) const;

 private:
  std::string path_;
  const char* vfs_;
  sqlite3_file* file_;
  const sqlite3_io_methods* methods_;
};

// Copies the bytes of the file `source` reads, as they are now, into `kept` (an existing empty file of the
// engine's own making); `kept` is then given the original's mode and owner and synced with its folder.
// Throws Failure (the file system's numbers, or 3043 for a read or write through SQLite's file layer;
// StoppedBeforeWriting between two pieces once a stop is requested, and 3000 once `abandoned` is set: the
// copy is then not whole, for its maker to remove).
void CopyHeldFile(platform::FileSystem& files, const HeldFileBytes& source, const std::string& kept,
                  const std::atomic<bool>& abandoned);

// The journal mode of the connection's main database, in lower case ("delete", "wal", ...). Throws Failure.
std::string JournalModeOf(const Connection& connection);

// Runs `PRAGMA main.<pragma>(1000)` ("integrity_check" or "quick_check") on `connection` and hands each line
// it reports to `take`, as it comes, without SQLite's "ok" and its "*** in database" headings: a row of the
// pragma may hold several lines. Throws Failure as the statement does (the file damaged, an I/O error, in
// use), after the lines read before it.
void ForEachIntegrityLine(const Connection& connection, const char* pragma,
                          const std::function<void(std::string)>& take);

// What `pragma` ("integrity_check" or "quick_check") finds wrong, one line a problem; empty when the file
// is sound. A check that cannot even run because the file is damaged counts as one problem. Throws
// Failure for any other reason it cannot run (3045 in use, 7 out of memory, ...).
std::vector<std::string> IntegrityProblems(const Connection& connection, const char* pragma);

// Throws StoppedBeforeWriting(path) once a stop has been requested; otherwise returns at once.
inline void StopIfRequested(const std::string& path) {
  if (StopRequested()) {
    throw StoppedBeforeWriting(path);
  }
}

// While it lives, a statement of `connection` that runs when a stop has been requested ends within a few
// thousand steps of SQLite's virtual machine with SQLITE_INTERRUPT (a failure of the statement): a long
// check or rebuild stops at once. The connection must have no other progress handler meanwhile.
class InterruptOnStopRequest {
 public:
  explicit InterruptOnStopRequest(const Connection& connection);
  ~InterruptOnStopRequest();
  InterruptOnStopRequest(const InterruptOnStopRequest&) = delete;
  InterruptOnStopRequest& operator=(const InterruptOnStopRequest&) = delete;

 private:
  const Connection& connection_;
};

// The names the engine gives the files it makes beside a database: a repair's fresh file, the damaged
// original it keeps, and that copy while it is being written.
inline constexpr const char* kRepairedCopySuffix = ".riparazione";
inline constexpr const char* kKeptOriginalSuffix = ".danneggiato";
inline constexpr const char* kPartialKeptSuffix = ".danneggiato.parziale";
// The files SQLite may keep beside a database for its journal, appended to the database's name.
inline constexpr const char* kJournalCompanions[] = {"-journal", "-wal", "-shm"};

// `path` + `suffix`, and "-<number>" after it from the second on: the names tried one after the other
// for a file beside `path` that must not replace another.
inline std::string NumberedName(const std::string& path, const char* suffix, int number) {
  return path + suffix + (number == 1 ? std::string() : "-" + std::to_string(number));
}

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
      RemoveDatabaseFile(files_, path_);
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
std::string NonUriPath(platform::FileSystem& files, const std::string& path);

}  // namespace collegamenti::engine
