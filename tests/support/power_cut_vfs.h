// SQLite's own reads and writes on a disk that can lose its power (power_cut_disk.h), and on one that fills
// up or fails a write: a VFS shim over SQLite's default VFS, as SQLite's own crash tests have. It forwards
// every call, and tells the disk what each one changed: a file created, a write, a truncate, a sync, a
// delete. Its sync points are each xSync of a watched file, and the folder syncs the POSIX VFS makes by
// itself: after the first sync of a journal or a WAL file it created, and after a delete SQLite asks to be
// synced (journal_mode DELETE with synchronous EXTRA). A database file SQLite creates (VACUUM INTO, a fresh
// file) gets no folder sync from SQLite: its name lasts only once the program syncs the folder.
//
// The engine takes it by its name (engine::DatabaseLayer(Name())), as main hands the engine the system's
// own, without it being the process's default; registered as the default (make_default), it also carries
// every connection opened without a VFS name, as the raw SQLite tests of the shim itself open theirs. Once
// the power is out, every read, write, truncate, sync and delete fails with an I/O error and opens fail;
// locks and closes still work, so connections unwind. Files opened without a name (SQLite's temporary files)
// and files outside the watched folders are passed through unwatched. No memory-mapped I/O (the shim is a
// version-2 VFS file), so every read goes through it.
//
// Not thread-safe to construct or destroy; its files may be used from any thread, as SQLite's.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>

#include "tests/support/power_cut_disk.h"

namespace collegamenti::testing {

class PowerCutVfs {
 public:
  // Registers the shim as `name` over the default VFS, as the default when `make_default`. Aborts the
  // test (std::abort) when SQLite refuses the registration.
  explicit PowerCutVfs(PowerCutDisk& disk, bool make_default = true, std::string name = "power-cut");
  // Unregisters it; the VFS that was the default before is the default again.
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  const char* Name() const noexcept { return name_.c_str(); }
  // The `n`-th write to a watched file from now (1-based) is answered with `code` instead of being made
  // (SQLITE_FULL for a full disk, SQLITE_IOERR_WRITE for an I/O error); with `every_later`, every later
  // write too (a full disk stays full). 0 cancels.
  void FailWrite(int n, int code, bool every_later = false);
  // A disk that is full from the `n`-th write to a watched file from now on (1-based), as a real one is:
  // a write that needs new room (past a file's end) fails with SQLITE_FULL; one over bytes the file
  // already has succeeds. 0 cancels.
  void FillFromWrite(int n);
  // Writes to watched files so far, the failed ones included.
  int Writes() const noexcept { return writes_; }

  // ---- For the shim's own file methods ----
  PowerCutDisk& Disk() noexcept { return disk_; }
  sqlite3_vfs* Real() noexcept { return real_; }
  // The code the next write is to be answered with, or SQLITE_OK; counts the write.
  int NextWriteFault() noexcept;
  // True while the disk is full for writes that need new room (FillFromWrite), this write counted.
  bool Full() const noexcept;

 private:
  PowerCutDisk& disk_;
  std::string name_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs shim_{};
  std::atomic<int> writes_{0};
  std::atomic<int> fail_at_{0};
  std::atomic<int> fail_code_{SQLITE_OK};
  std::atomic<bool> fail_later_{false};
  std::atomic<int> full_from_{0};
};

}  // namespace collegamenti::testing
