// File-system primitives shared by the platform backends and the engine: delete, durable copy (or hard
// link), sync, and file identity. POSIX implementation in posix/files.cpp, Windows in win32/files.cpp; the
// sync in a thread of its own in sync_in_background.cpp.
//
// Failures throw Failure with the runtime's file-system numbers and the path in the text:
// 53 file not found, 61 disk full, 70 permission denied, 75 path/file access error, 76 path not found.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace collegamenti::platform {

class FileSystem;  // platform/file_system.h

// A path from UTF-8 text, whatever the platform's own path encoding.
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline constexpr int kFileNotFound = 53;
inline constexpr int kDiskFull = 61;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kPathFileAccessError = 75;
inline constexpr int kPathNotFound = 76;

// Deletes one file (not a folder). Throws Failure (53, 70, 75, 76).
void DeleteOneFile(const std::string& path);

// Copies `source` over `destination` (created or replaced, permission bits kept), then syncs the
// destination file and its folder. Throws Failure (53, 61, 70, 75, 76).
void CopyFileDurably(const std::string& source, const std::string& destination);

// Puts the data of `source` at `destination` for a caller that deletes `source` next, without writing it
// again where the volume allows: `destination` becomes a second name of the source's own file (a hard link),
// and the file and the new folder entry are synced before it returns. Where no link can be made (another
// volume, a file system or share without links, a `destination` that already exists, a source that is no
// regular file), it copies as CopyFileDurably does, with the same failures. Either way `destination` ends
// with the source's permission bits; with a link also its owner, since it is the same file. Until `source`
// is deleted the two names share that file: a write through one shows through the other.
// Throws Failure (53, 61, 70, 75, 76).
void LinkOrCopyFileDurably(const std::string& source, const std::string& destination);

// Flushes a file's data and metadata to disk. Throws Failure (53, 70, 75).
void SyncFile(const std::string& path);

// A SyncFile of one file that runs beside the caller's work: the constructor starts it in a thread of its
// own (or, where no thread can be had, Finish runs it), Finish waits for it and throws what SyncFile threw
// (53, 70, 75). Destroyed unfinished, it waits for the sync and drops the outcome. Move-only. Given a
// FileSystem, the sync is that one's SyncFile (called from the other thread); otherwise the system's.
class SyncInBackground {
 public:
  explicit SyncInBackground(std::string path);
  SyncInBackground(FileSystem& files, std::string path);
  ~SyncInBackground();
  SyncInBackground(SyncInBackground&&) noexcept;
  SyncInBackground& operator=(SyncInBackground&&) noexcept;
  SyncInBackground(const SyncInBackground&) = delete;
  SyncInBackground& operator=(const SyncInBackground&) = delete;

  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Flushes the folder that holds `path`, so a created, renamed or deleted entry survives a power cut.
// A no-op where the platform syncs folder entries itself. Throws Failure (76, 75).
void SyncFolderOf(const std::string& path);

// `path` made absolute against the current folder, as UTF-8; `path` itself when that cannot be done.
// Never throws.
std::string AbsolutePath(const std::string& path) noexcept;

// The file that `path` names once its symbolic links are followed, as UTF-8; `path` itself when it is no
// link, or a link that leads nowhere. Replacing the result replaces the file, not a link to it. On Windows
// the system says where the file is (the final path of a handle opened on it), which follows symbolic links
// and junctions, in the file's own name and in its folders. Never throws.
std::string LinkTarget(const std::string& path) noexcept;

// `path` with every symbolic link followed, also one that leads to a file missing at this instant, as far
// as the system lets a link be read (on Windows: the file's own final path, or when it is missing its
// folder's, followed by its name). Throws only std::bad_alloc.
std::string LinksFollowed(const std::string& path);

// True when `path` names an existing regular file (links followed). Never throws.
bool IsExistingFile(const std::string& path) noexcept;

// What tells one state of a file from a later one: its identity (device and inode, or volume serial and
// file index), its size and its last write time to the finest the system keeps, as text. Empty when the
// file cannot be examined. Never throws, and opens nothing that could drop this process's locks on it.
std::string FileStamp(const std::string& path) noexcept;

// True when both paths name the same existing file (device and inode, or volume serial and file index).
// False when either does not exist. Never throws.
bool SameFile(const std::string& first, const std::string& second) noexcept;

}  // namespace collegamenti::platform
