// The one way engine/ and upkeep/ reach the file system: every file step of a compaction or a repair
// (create exclusively, remove, rename, link, sync a file or a folder, copy durably, give a file its mode and
// owner) and every question they ask of a path (its kind, its size, its stamp, its folder, where its links
// lead). Implemented once per operating system (posix/file_system.cpp, win32/file_system.cpp) over the
// primitives of files.h, with what both systems share in file_system.cpp; tests wrap it (ForwardingFileSystem
// below) to fail any call on demand or to drop what was not synced. SQLite's own reads and writes of a
// database go through SQLite, not through here.
//
// Throwing operations throw Failure with the runtime's file-system numbers (files.h) and the path in the
// text: 53 file not found, 61 disk full, 70 permission denied, 75 path/file access error, 76 path not found.
#pragma once

#include <cstdint>
#include <string>

#include "platform/run_lock.h"

namespace collegamenti::platform {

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
  // The size of the file `path` names (links followed), -1 when it cannot be examined.
  virtual std::int64_t SizeOf(const std::string& path) noexcept = 0;
  // True when the folder that would hold `path` exists.
  virtual bool FolderOfExists(const std::string& path) noexcept = 0;
  // True when nobody may write the file: no write bit at all (which the superuser's own access check would
  // pass), or the read-only attribute on Windows. False when it cannot be examined.
  virtual bool WriteProtected(const std::string& path) noexcept = 0;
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

  // ---- Steps: each either is done or fails as it says ----

  // Creates `path` as a new empty file; never opens or replaces an existing one. Returns 0, or the errno
  // value of why it could not (EEXIST when something is there; EACCES, EPERM, EROFS, ENOSPC, ...).
  virtual int CreateExclusive(const std::string& path) noexcept = 0;
  // Deletes one file (not a folder), refusing a write-protected one, and syncs its folder. Throws Failure
  // (53, 70, 75, 76).
  virtual void Remove(const std::string& path) = 0;
  // Removes a file of the program's own making, ignoring every error: only to clean up after a failure.
  virtual void RemoveQuietly(const std::string& path) noexcept = 0;
  // Gives the file `from` the name `to`, replacing what `to` names. Throws Failure (53, 70, 75, 76) with
  // both paths in the text.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `existing` a second name `new_name`; never replaces anything. Throws Failure (53, 70, 75,
  // 76; 75 also where the volume has no links or `new_name` is taken).
  virtual void Link(const std::string& existing, const std::string& new_name) = 0;
  // Flushes a file's data and metadata to disk. Throws Failure (53, 70, 75).
  virtual void SyncFile(const std::string& path) = 0;
  // Flushes the folder that holds `path`, so a created, renamed or deleted entry survives a power cut; a
  // no-op where the system syncs folder entries itself. Throws Failure (76, 75).
  virtual void SyncFolderOf(const std::string& path) = 0;
  // Copies `source` over `destination` (files.h CopyFileDurably). Throws Failure (53, 61, 70, 75, 76).
  virtual void CopyDurably(const std::string& source, const std::string& destination) = 0;
  // A second name, or else a durable copy, for a caller that deletes `source` next (files.h
  // LinkOrCopyFileDurably). Throws Failure (53, 61, 70, 75, 76).
  virtual void LinkOrCopyDurably(const std::string& source, const std::string& destination) = 0;
  // Readable and writable by its owner only. Ignores failures: the file stays as it was.
  virtual void RestrictToOwner(const std::string& path) noexcept = 0;
  // Lets the owner write the file, whatever else its bits say. Ignores failures.
  virtual void LetOwnerWrite(const std::string& path) noexcept = 0;
  // Gives `target` the permission bits of `model` and, where this process may, its owner and group.
  // Returns false when the permission bits could not be set.
  virtual bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept = 0;
  // Takes the run lock of `database` for `use`, waiting within the lock-wait bounds (RunLock::Take).
  virtual RunLock TakeRunLock(const std::string& database, RunLockUse use) noexcept = 0;
};

// The file system of the operating system the program runs on. Lives as long as the process.
FileSystem& SystemFileSystem() noexcept;

// A file system that hands every call to another one, its target (as LevelDB's EnvWrapper): the base of a
// wrapper that changes a few calls (a test double that fails or records some steps) and leaves the rest as
// the target does them. Each call fails as the target's does. The target must outlive the wrapper.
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

  int CreateExclusive(const std::string& path) noexcept override { return target_.CreateExclusive(path); }
  void Remove(const std::string& path) override { target_.Remove(path); }
  void RemoveQuietly(const std::string& path) noexcept override { target_.RemoveQuietly(path); }
  void Rename(const std::string& from, const std::string& to) override { target_.Rename(from, to); }
  void Link(const std::string& existing, const std::string& new_name) override {
    target_.Link(existing, new_name);
  }
  void SyncFile(const std::string& path) override { target_.SyncFile(path); }
  void SyncFolderOf(const std::string& path) override { target_.SyncFolderOf(path); }
  void CopyDurably(const std::string& source, const std::string& destination) override {
    target_.CopyDurably(source, destination);
  }
  void LinkOrCopyDurably(const std::string& source, const std::string& destination) override {
    target_.LinkOrCopyDurably(source, destination);
  }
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
  std::string LinkTarget(const std::string& path) noexcept override;
  void RemoveQuietly(const std::string& path) noexcept override;
  void Rename(const std::string& from, const std::string& to) override;
  void Link(const std::string& existing, const std::string& new_name) override;
  void RestrictToOwner(const std::string& path) noexcept override;
  void LetOwnerWrite(const std::string& path) noexcept override;
  RunLock TakeRunLock(const std::string& database, RunLockUse use) noexcept override;
};

}  // namespace collegamenti::platform
