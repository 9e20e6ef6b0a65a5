// The per-OS file primitives under the FileSystem classes (posix/files.cpp, win32/files.cpp): the one map
// from a system error to the runtime's numbers, and the calls that need the system's own API. Only the
// code of platform/ includes this header; every other room goes through platform/file_system.h.
//
// Failures throw Failure with the runtime's file-system numbers (files.h) and the path in the text:
// 53 file not found, 58 file already exists, 61 disk full, 70 permission denied, 75 path/file access error,
// 76 path not found.
#pragma once

#include <string>

#include "base/error_state.h"
#include "platform/files.h"

namespace collegamenti::platform::primitives {

// The Failure for the system error `error` (errno on POSIX, GetLastError on Windows) met while working on
// `path`: the one place where a system error gets its number. `detail`, when given, follows the text and
// says what was being done ("Copia di ... non riuscita."). Never throws but std::bad_alloc.
Failure SystemFailure(int error, const std::string& path, const std::string& detail = {});

// The last system error of this thread (errno, or GetLastError).
int LastError() noexcept;

// Creates `path` as a new empty file, never opening or replacing an existing one. Throws Failure (58 when
// something is there; 53, 61, 70, 75, 76).
void CreateExclusive(const std::string& path);

// Creates a new empty file with a short name of its own in the folder of `beside` (so a name already as
// long as a name may be still leaves room) and returns its path. Throws Failure (61, 70, 75, 76).
std::string CreateStaged(const std::string& beside);

// Copies the bytes of the regular file `source` into `target`, an existing file this process made, in
// place of what `target` held, and gives `target` the source's permission bits (and owner where this
// process may give it). Throws Failure (53, 61, 70, 75, 76) naming the side that failed.
void CopyContents(const std::string& source, const std::string& target);

// True when `path` names an existing file (not a folder) that nobody may write (no write bit, or the
// read-only attribute) or that this process may not write. Never throws.
bool RefusesWrites(const std::string& path) noexcept;

// Deletes one name of a file (not a folder). Syncs nothing. Throws Failure (53, 70, 75, 76).
void RemoveEntry(const std::string& path);

// Gives the file `from` the name `to`, replacing what `to` names. Throws Failure (53, 70, 75, 76).
void Rename(const std::string& from, const std::string& to);

// Gives the file `existing` the second name `new_name`, never replacing anything. Throws Failure (53, 58,
// 70, 75, 76; 75 also where the volume has no links).
void Link(const std::string& existing, const std::string& new_name);

// Flushes a file's data and metadata to disk. Throws Failure (53, 70, 75).
void SyncFile(const std::string& path);

// Flushes the folder that holds `path`; a no-op where the system syncs folder entries itself. Throws
// Failure (76, 75).
void SyncFolderOf(const std::string& path);

// The file `path` names once its symbolic links are followed, as UTF-8; `path` itself when it is no link,
// or a link that leads nowhere. On Windows the system says where the file is (the final path of a handle
// opened on it), which follows symbolic links and junctions, in the file's own name and in its folders.
std::string LinkTarget(const std::string& path) noexcept;

// `path` with every symbolic link followed, also one that leads to a file missing at this instant, as far
// as the system lets a link be read (on Windows: the file's own final path, or when it is missing its
// folder's, followed by its name). Throws only std::bad_alloc.
std::string LinksFollowed(const std::string& path);

// What tells one state of a file from a later one: its identity (device and inode, or volume serial and
// file index), its size and its last write (and change) times to the finest the system keeps, as text.
// Empty when the file cannot be examined. Opens nothing that could drop this process's locks on it.
std::string FileStamp(const std::string& path) noexcept;

// True when both paths name the same existing file (device and inode, or volume serial and file index).
bool SameFile(const std::string& first, const std::string& second) noexcept;

// Gives `target` the permission bits of `model` and, where this process may, its owner and group. Returns
// false when the permission bits could not be set.
bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept;

// `path` in the form the system opens at any length (FileSystem::DatabaseLayerPath).
std::string DatabaseLayerPath(const std::string& path) noexcept;

}  // namespace collegamenti::platform::primitives
