// A model of what a disk keeps when the power fails, for tests: of the folders it watches, it knows which
// names and which file contents were synced, and on a power cut it puts the real folders back to exactly
// that: every write since a file's last sync is dropped (its content goes back to what it held at that sync,
// its size too), and every create, rename, link or delete of a name since its folder's last sync is undone.
// Two test doubles report to one disk, so that one count of syncs runs through both: PowerCutFileSystem
// (power_cut_file_system.h, the program's own file steps) and PowerCutVfs (power_cut_vfs.h, SQLite's own
// reads and writes). The cut comes at the Nth sync or the Nth write, or on demand; once the power is out,
// both doubles fail every call that would touch the disk, so nothing the program does afterwards lands.
//
// What it models, as a POSIX file system with ordered metadata does (ext4 and the like):
// - A file's content (and size) is what it held at its last sync; a file never synced is empty.
// - A folder's names are what they were at its last sync: a name created, renamed in or linked since is gone,
//   a name removed or renamed away since is back, with the content its file had at its last sync.
// - Optionally, some unsynced writes through the VFS reach the disk after all, as a disk that wrote part of
//   its cache back before the power went: each one or not, by a seeded pseudo-random choice; or every one
//   but the oldest of each file, as a disk that wrote its cache back out of order; or the last
//   unsynced write of each file lands torn: its first half (in whole 512-byte sectors where it spans more
//   than one) reaches the disk, the rest does not. Either way what a file holds then is its synced content
//   with those writes on top; truncates made since the sync are dropped.
// What it does not model: subfolders of a watched folder and files outside them (left as they are);
// permission bits and owners (changed at once, kept); writes that bypass both doubles (the program's raw file
// calls, the real CopyDurably's own copy, SQLite's shared-memory file, which SQLite rebuilds anyway); a name
// whose entry reaches the disk without its folder's sync; symbolic links.
//
// Every method is safe to call from several threads (the compaction syncs in a thread of its own). None
// throws but Watch, which throws std::filesystem::filesystem_error when the folder cannot be read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace collegamenti::testing {

class PowerCutDisk {
 public:
  PowerCutDisk() = default;
  // Watches `folder` at once (see Watch).
  explicit PowerCutDisk(const std::string& folder) { Watch(folder); }
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  // Adds `folder` to the disk: the regular files it holds now count as synced, names and contents.
  void Watch(const std::string& folder);

  // ---- The test's controls ----

  // The power fails when the `n`-th sync from now (1-based; of a file or of a folder, through either double)
  // is asked for: that sync does not happen. 0 cancels.
  void CutAtSync(int n);
  // The power fails when the `n`-th write through the VFS from now is asked for: that write is lost. 0
  // cancels.
  void CutAtWrite(int n);
  // The power fails now.
  void CutNow();
  // With `torn`, a cut lets the last unsynced write of each file land torn (see above).
  void TearLastWrites(bool torn);
  // With a `seed` other than 0, a cut lets each unsynced write through the VFS land or not, as the
  // pseudo-random numbers from `seed` choose (see above); 0 lands none.
  void LandSomeUnsyncedWrites(unsigned seed);
  // With `reordered`, a cut lets every unsynced write through the VFS of each file land but its oldest.
  void LandAllButTheOldestUnsyncedWrite(bool reordered);
  // The power comes back: the disk works again, what the folders hold now counts as synced, no cut is
  // scheduled. For the run after a cut (the program's own recovery, the test's checks through the shim).
  void RestorePower();

  bool PowerIsOut() const;
  // Syncs asked for so far (the one the cut fell on included), and writes through the VFS.
  int Syncs() const;
  int Writes() const;
  // Each sync asked for, in order, as "N: what path" (N from 1), the one the cut fell on marked " (cut)".
  std::vector<std::string> SyncLog() const;

  // ---- What the doubles report ----

  // True when `path` lies directly in a watched folder: only such files are modelled.
  bool Watches(const std::string& path) const;
  // A sync of `what` (for the log) is about to be made: false when the power is out, or goes out now
  // because this is the sync the cut was set for; the caller then fails without syncing.
  bool BeginSync(const std::string& what, const std::string& path);
  // A write through the VFS is about to be made: false when the power is out or goes out now. On true, the
  // caller makes the write, then reports it with Wrote.
  bool BeginWrite(const std::string& path);
  void Wrote(const std::string& path, std::int64_t offset, const void* data, int amount);
  // The file `path` names was synced: its content now is what the disk keeps.
  void FileSynced(const std::string& path);
  // The folder that holds `path` was synced: its names now are what the disk keeps.
  void FolderSynced(const std::string& path);
  // A new file was made at `path` (it replaces whatever the name held before).
  void Created(const std::string& path);
  // The name `path` was removed.
  void Removed(const std::string& path);
  void Renamed(const std::string& from, const std::string& to);
  // `new_name` became a second name of the file `existing` names.
  void Linked(const std::string& existing, const std::string& new_name);
  // The file `path` names was truncated or extended outside Wrote: a torn last write no longer applies.
  void Resized(const std::string& path);

 private:
  struct LastWrite {
    std::int64_t offset = 0;
    std::string data;
  };
  struct File {
    std::optional<std::string> synced;  // nothing when it was never synced
    std::vector<LastWrite> unsynced;    // the writes through the VFS since the last sync, in order
  };
  using Names = std::map<std::string, int>;  // name in the folder -> file

  // The watched folder and the name of `path`, or nothing when it is not watched.
  std::optional<std::pair<std::string, std::string>> Place(const std::string& path) const;
  // The file `path` names now; a file the model has not seen (made around both doubles) is taken on as
  // never synced. -1 when the path is not watched or names no file.
  int FileAt(const std::string& path);
  int NewFile(std::optional<std::string> synced);
  void ScanLocked(const std::string& folder);
  void CutLocked();

  mutable std::mutex mutex_;
  std::vector<File> files_;
  std::map<std::string, Names> now_;     // watched folder -> its names as they are
  std::map<std::string, Names> synced_;  // watched folder -> its names as the disk keeps them
  bool out_ = false;
  bool torn_ = false;
  unsigned land_seed_ = 0;
  bool reordered_ = false;
  int syncs_ = 0;
  int writes_ = 0;
  int cut_at_sync_ = 0;
  int cut_at_write_ = 0;
  std::vector<std::string> log_;
};

}  // namespace collegamenti::testing
