// The bulk-I/O VFS: a SQLite VFS over another one that moves a compaction's bytes in large pieces, where
// SQLite's pager reads and writes one page per call. A compaction reads the whole database, writes its copy,
// then reads the whole copy to check it: a system call for every page made most of that time the kernel's.
//
// - Reads of a main database file that follow one another through the file are served from one large
//   read ahead, kept only while the file's lock keeps every writer out: a shared lock or more on a file
//   that maps no shared memory (a rollback journal's file, or one in WAL mode held with the exclusive
//   locking mode, which keeps the log's index in its own memory). It is let go when the lock goes, and
//   when the file is written or cut through the same handle.
// - Writes to one named file, the compacted copy that nothing relies on until it is synced and checked,
//   are gathered into large writes, made at the latest before that file is read there, synced, cut,
//   measured, unlocked or closed. A gathered write that fails once SQLite was told its pages were written
//   is kept, to be told by ThrowIfGatheredWriteFailed.
//
// Every other file (journals, WAL files, temporary files) and every other call goes to the VFS beneath
// as it is. Internal to the engine.
#pragma once

#include <memory>
#include <string>

namespace collegamenti::engine {

struct BulkIoState;

class BulkIoVfs {
 public:
  // Registers a VFS of its own name over the VFS named `below` (SQLite's default when null), which gathers
  // the writes to the file SQLite is handed as `gathered_path` (as the statement names it). Throws Failure
  // 3000 when there is no such VFS beneath or SQLite refuses the registration.
  BulkIoVfs(const char* below, const std::string& gathered_path);
  // Unregisters the VFS: every connection and file opened through it must be closed first.
  ~BulkIoVfs();
  BulkIoVfs(const BulkIoVfs&) = delete;
  BulkIoVfs& operator=(const BulkIoVfs&) = delete;

  // The name to open connections and files with.
  const char* Name() const noexcept;
  // The path whose writes are gathered, as it was given.
  const std::string& GatheredPath() const noexcept;

  // Throws FileLayerFailure (3026 for a full disk, 3043 otherwise, naming `path`) when a gathered write
  // failed after SQLite had been told it succeeded: made when the file was unlocked or closed, whose
  // failure SQLite does not pass on. Returns when none did.
  void ThrowIfGatheredWriteFailed(const std::string& path) const;

 private:
  std::unique_ptr<BulkIoState> state_;
};

}  // namespace collegamenti::engine
