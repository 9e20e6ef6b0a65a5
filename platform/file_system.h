// The one way the program reaches the file system: every file step of a compaction or a repair (create
// exclusively, remove, rename, link, sync a file or a folder, copy durably, give a file its mode and owner),
// every question asked of a path (its kind, its size, its stamp, its folder, where its links lead) and the
// dialogs' "does this file exist". One instance, made in main, is handed to every room that touches files.
// The primitive steps are the per-OS calls of file_primitives.h (posix/files.cpp, win32/files.cpp, where
// each system error gets its number in one function), behind one class (system_file_system.cpp); the compound
// durable steps (Remove, CopyDurably, LinkOrCopyDurably) are written once, in file_system.cpp, from the
// virtual primitives, so that a test double (ForwardingFileSystem below) sees, fails or power-cuts every
// primitive step of them. SQLite's own reads and writes of a database go through SQLite, not through here.
//
// Throwing operations throw Failure with the runtime's file-system numbers (files.h) and the path in the
// text: 53 file not found, 58 file already exists, 61 disk full, 70 permission denied, 75 path/file access
// error, 76 path not found.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/run_lock.h"

namespace collegamenti::platform {

// The runtime's numbers of the file-system failures that the steps below throw.
inline constexpr int kFileNotFound = 53;
inline constexpr int kFileAlreadyExists = 58;
inline constexpr int kDiskFull = 61;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kPathFileAccessError = 75;
inline constexpr int kPathNotFound = 76;

// What a path names, its last symbolic link not followed.
enum class PathKind {
  Missing,  // nothing there
  File,     // a regular file
  Folder,
  Link,       // a symbolic link (wherever it leads)
  Other,      // a device, a pipe, a socket
  Forbidden,  // this process may not look (no permission on a folder of the path)
  Unknown,    // the path cannot be examined otherwise (an invalid name, an I/O error)
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- Questions: none of them changes anything, none throws ----

  // What `path` names (see PathKind), a symbolic link itself as Link.
  virtual PathKind KindOf(const std::string& path) noexcept = 0;
  // What `path` leads to once its symbolic links are followed: a link that leads nowhere is Missing.
  virtual PathKind TargetKindOf(const std::string& path) noexcept = 0;
  // True when `path` names an existing regular file (links followed).
  bool IsExistingFile(const std::string& path) noexcept { return TargetKindOf(path) == PathKind::File; }
  // The size of the file `path` names (links followed), -1 when it cannot be examined.
  virtual std::int64_t SizeOf(const std::string& path) noexcept = 0;
  // True when the folder that would hold `path` exists.
  virtual bool FolderOfExists(const std::string& path) noexcept = 0;
  // True when nobody may write the file: no write bit at all (which the superuser's own access check would
  // pass), or the read-only attribute on Windows. False when it cannot be examined.
  virtual bool WriteProtected(const std::string& path) noexcept = 0;
  // True when `path` names an existing file (not a folder) that is write-protected or that this process
  // may not write: such a file is neither deleted nor replaced, even where its folder would allow it.
  virtual bool RefusesWrites(const std::string& path) noexcept = 0;
  // What tells one state of a file from a later one (identity, size, last write and change times to the
  // finest the system keeps), as text; empty when it cannot be examined. Opens nothing that could drop this
  // process's locks on the file.
  virtual std::string Stamp(const std::string& path) noexcept = 0;
  // Up to `count` bytes of the file from `offset`: fewer (or none) where the file ends or cannot be read.
  virtual std::string ReadBytes(const std::string& path, std::int64_t offset, std::size_t count) noexcept = 0;
  // Returns once the clock is past the file's last write time by more than the coarsest tick with which
  // common file systems stamp a write, so that any later write gets a later stamp. Waits at most one tick.
  virtual void WaitPastTimeStamp(const std::string& path) noexcept = 0;
  // True when both paths name the same existing file (device and inode, or volume serial and file index).
  virtual bool SameFile(const std::string& first, const std::string& second) noexcept = 0;
  // `path` made absolute against the current folder; `path` itself when that cannot be done.
  virtual std::string AbsolutePath(const std::string& path) noexcept = 0;
  // The file `path` names once its symbolic links are followed; `path` itself when it is no link, or a link
  // that leads nowhere.
  virtual std::string LinkTarget(const std::string& path) noexcept = 0;
  // `path` as SQLite's file layer for this system is to be given it, naming the same file: on Windows a path
  // too long for the system's classic limit takes the "\\?\" form, which every version opens at any length;
  // `path` itself elsewhere, and wherever it cannot be made so.
  virtual std::string DatabaseLayerPath(const std::string& path) noexcept { return path; }

  // ---- Primitive steps: each either is done or fails as it says ----

  // Creates `path` as a new empty file; never opens or replaces an existing one. Throws Failure (58 when
  // something is there; 53, 61, 70, 75, 76).
  virtual void CreateExclusive(const std::string& path) = 0;
  // Creates a new empty file with a short name of its own in the folder of `beside` and returns its path:
  // where a copy is written before it takes its final name. Throws Failure (61, 70, 75, 76).
  virtual std::string CreateStaged(const std::string& beside) = 0;
  // Writes the bytes of the regular file `source` into `target` (an existing file of the program's own
  // making), in place of what it held, with the source's permission bits (and owner where this process
  // may give it). Syncs nothing. Throws Failure (53, 61, 70, 75, 76) naming the side that failed.
  virtual void CopyContents(const std::string& source, const std::string& target) = 0;
  // Deletes one name of a file (not a folder). Syncs nothing: Remove is the durable delete. Throws
  // Failure (53, 70, 75, 76).
  virtual void RemoveEntry(const std::string& path) = 0;
  // Removes a file of the program's own making, ignoring every error: only to clean up after a failure.
  virtual void RemoveQuietly(const std::string& path) noexcept = 0;
  // Gives the file `from` the name `to`, replacing what `to` names. Throws Failure (53, 70, 75, 76) with
  // both paths in the text.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `existing` a second name `new_name`; never replaces anything. Throws Failure (53, 58
  // when `new_name` is taken, 70, 75, 76; 75 also where the volume has no links).
  virtual void Link(const std::string& existing, const std::string& new_name) = 0;
  // Flushes a file's data and metadata to disk. Throws Failure (53, 70, 75).
  virtual void SyncFile(const std::string& path) = 0;
  // Flushes the folder that holds `path`, so a created, renamed or deleted entry survives a power cut; a
  // no-op where the system syncs folder entries itself. Throws Failure (76, 75).
  virtual void SyncFolderOf(const std::string& path) = 0;
  // Readable and writable by its owner only. Ignores failures: the file stays as it was.
  virtual void RestrictToOwner(const std::string& path) noexcept = 0;
  // Lets the owner write the file, whatever else its bits say. Ignores failures.
  virtual void LetOwnerWrite(const std::string& path) noexcept = 0;
  // Gives `target` the permission bits of `model` and, where this process may, its owner and group.
  // Returns false when the permission bits could not be set.
  virtual bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept = 0;
  // Takes the run lock of `database` for `use`, waiting within the lock-wait bounds (RunLock::Take).
  virtual RunLock TakeRunLock(const std::string& database, RunLockUse use) noexcept = 0;

  // ---- Durable compound steps, made of the primitives above (file_system.cpp) ----

  // Deletes one file (not a folder), refusing a write-protected one (RefusesWrites), and syncs its folder:
  // RemoveEntry, then SyncFolderOf. Throws Failure (53, 70, 75, 76).
  void Remove(const std::string& path);
  // Copies `source` over `destination` (created or replaced, permission bits kept) so that `destination`
  // is at every instant either what it was or the whole copy: CreateStaged beside it, CopyContents,
  // SyncFile of the staged copy, Rename over `destination`, SyncFolderOf. Refuses a source that is no
  // regular file, a write-protected destination and a destination that is the source's own file. Throws
  // Failure (53, 61, 70, 75, 76), the text ending with which copy failed.
  void CopyDurably(const std::string& source, const std::string& destination);
  // Puts the data of `source` at `destination` for a caller that deletes `source` next, without writing it
  // again where the volume allows: Link (a second name of the source's own file), then SyncFile and
  // SyncFolderOf of the new name. Where no link can be made (another volume, a file system or share
  // without links, a `destination` that already exists, a source that is no regular file) it copies as
  // CopyDurably does, with the same failures. Until `source` is deleted the two names share one file: a
  // write through one shows through the other. Throws Failure (53, 61, 70, 75, 76).
  void LinkOrCopyDurably(const std::string& source, const std::string& destination);
};

// A file step that runs beside the caller's work: the constructor starts `step` in a thread of its own (or,
// where no thread can be had, Finish runs it), Finish waits for it and throws what the step threw, once.
// Destroyed unfinished, it waits for the step and drops the outcome. Move-only.
class StepInBackground {
 public:
  explicit StepInBackground(std::function<void()> step);
  ~StepInBackground();
  StepInBackground(StepInBackground&&) noexcept;
  StepInBackground& operator=(StepInBackground&&) noexcept;
  StepInBackground(const StepInBackground&) = delete;
  StepInBackground& operator=(const StepInBackground&) = delete;

  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A SyncFile of one file beside the caller's work (and, `with_folder`, then a SyncFolderOf of it): Finish
// throws what they threw (53, 70, 75, 76). `files` must outlive it.
class SyncInBackground : public StepInBackground {
 public:
  SyncInBackground(FileSystem& files, std::string path, bool with_folder = false);
};

// The file system of the operating system the program runs on. Lives as long as the process. Called by main
// alone (and by tests), which hands it to every room that touches files.
FileSystem& SystemFileSystem() noexcept;

// A file system that hands every call to another one, its target (as LevelDB's EnvWrapper): the base of a
// wrapper that changes a few calls (a test double that fails or records some steps) and leaves the rest as
// the target does them. Each call fails as the target's does. The compound steps are not forwarded: they
// run here, on this wrapper's own primitives, so that the wrapper sees each of their steps. The target
// must outlive the wrapper.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) noexcept : target_(target) {}

  FileSystem& Target() const noexcept { return target_; }

  PathKind KindOf(const std::string& path) noexcept override { return target_.KindOf(path); }
  PathKind TargetKindOf(const std::string& path) noexcept override { return target_.TargetKindOf(path); }
  std::int64_t SizeOf(const std::string& path) noexcept override { return target_.SizeOf(path); }
  bool FolderOfExists(const std::string& path) noexcept override { return target_.FolderOfExists(path); }
  bool WriteProtected(const std::string& path) noexcept override { return target_.WriteProtected(path); }
  std::string Stamp(const std::string& path) noexcept override { return target_.Stamp(path); }
  std::string ReadBytes(const std::string& path, std::int64_t offset, std::size_t count) noexcept override {
    return target_.ReadBytes(path, offset, count);
  }
  void WaitPastTimeStamp(const std::string& path) noexcept override { target_.WaitPastTimeStamp(path); }
  bool SameFile(const std::string& first, const std::string& second) noexcept override {
    return target_.SameFile(first, second);
  }
  std::string AbsolutePath(const std::string& path) noexcept override { return target_.AbsolutePath(path); }
  std::string LinkTarget(const std::string& path) noexcept override { return target_.LinkTarget(path); }
  std::string DatabaseLayerPath(const std::string& path) noexcept override {
    return target_.DatabaseLayerPath(path);
  }

  bool RefusesWrites(const std::string& path) noexcept override { return target_.RefusesWrites(path); }

  void CreateExclusive(const std::string& path) override { target_.CreateExclusive(path); }
  std::string CreateStaged(const std::string& beside) override { return target_.CreateStaged(beside); }
  void CopyContents(const std::string& source, const std::string& target) override {
    target_.CopyContents(source, target);
  }
  void RemoveEntry(const std::string& path) override { target_.RemoveEntry(path); }
  void RemoveQuietly(const std::string& path) noexcept override { target_.RemoveQuietly(path); }
  void Rename(const std::string& from, const std::string& to) override { target_.Rename(from, to); }
  void Link(const std::string& existing, const std::string& new_name) override {
    target_.Link(existing, new_name);
  }
  void SyncFile(const std::string& path) override { target_.SyncFile(path); }
  void SyncFolderOf(const std::string& path) override { target_.SyncFolderOf(path); }
  void RestrictToOwner(const std::string& path) noexcept override { target_.RestrictToOwner(path); }
  void LetOwnerWrite(const std::string& path) noexcept override { target_.LetOwnerWrite(path); }
  bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept override {
    return target_.CopyModeAndOwner(model, target);
  }
  RunLock TakeRunLock(const std::string& database, RunLockUse use) noexcept override {
    return target_.TakeRunLock(database, use);
  }

 private:
  FileSystem& target_;
};

// What both operating systems do the same way through the C++ library; each system's class adds the rest.
class PortableFileSystem : public FileSystem {
 public:
  PathKind KindOf(const std::string& path) noexcept override;
  PathKind TargetKindOf(const std::string& path) noexcept override;
  std::int64_t SizeOf(const std::string& path) noexcept override;
  bool FolderOfExists(const std::string& path) noexcept override;
  bool WriteProtected(const std::string& path) noexcept override;
  std::string ReadBytes(const std::string& path, std::int64_t offset, std::size_t count) noexcept override;
  void WaitPastTimeStamp(const std::string& path) noexcept override;
  std::string AbsolutePath(const std::string& path) noexcept override;
  void RemoveQuietly(const std::string& path) noexcept override;
  void RestrictToOwner(const std::string& path) noexcept override;
  void LetOwnerWrite(const std::string& path) noexcept override;
  RunLock TakeRunLock(const std::string& database, RunLockUse use) noexcept override;
};

}  // namespace collegamenti::platform
