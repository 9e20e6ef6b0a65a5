/*
 * Wraps another VFS so that a connection can be shown a replacement header while the disk keeps
 * its own bytes. MendingVfsName registers the wrapper, MendedOpen opens the real file in memory
 * right behind the wrapper's own struct, and the file methods pass calls down to it.
 * UseMendedHeader reaches an open file through a private file-control operation that stores the
 * header and raises a flag; MendedRead then overlays those bytes until MendedWrite touches the
 * same range and lowers the flag. Registrations are shared by the process, while header and flag
 * belong to one open file.
 */
#include "engine/in_place/mending_vfs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/in_place/database_file.h"
#include "engine/in_place/shim_vfs.h"

namespace collegamenti::engine {
namespace {

using dbfile::kHeaderSize;

// The file-control operation through which the mended header reaches a file of the mending VFS.
constexpr int kMendHeaderOperation = 0x436f6c48;

// The mending VFS: each file carries the file of the VFS beneath it right behind itself.
struct MendedFile {
  // Must stay the first member: SQLite sees only a sqlite3_file*, and the methods cast that
  // pointer back to MendedFile.
  sqlite3_file base;
  sqlite3_file* below;
  bool mended;
  // Not set by MendedOpen, so it may be read only while `mended` is true.
  unsigned char header[kHeaderSize];
};

sqlite3_file* Below(sqlite3_file* file) {
  return reinterpret_cast<MendedFile*>(file)->below;
}

// Nothing is freed here: the file beneath lies in the same block of memory as this one, which
// SQLite allocates and releases itself.
int MendedClose(sqlite3_file* file) {
  sqlite3_file* below = Below(file);
  return below->pMethods != nullptr ? below->pMethods->xClose(below) : SQLITE_OK;
}
int MendedRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  const int result = mended->below->pMethods->xRead(mended->below, buffer, amount, offset);
  // The header is laid over the buffer after the real read, so that it wins over the bytes from
  // disk. A short read is patched too, though its code is still returned; after another error the
  // buffer is left alone.
  if (mended->mended && offset < static_cast<sqlite3_int64>(kHeaderSize) &&
      (result == SQLITE_OK || result == SQLITE_IOERR_SHORT_READ)) {
    const auto from = static_cast<std::size_t>(offset);
    // Only the part of the header that the read covers: 4096 bytes from offset 0 take all 100,
    // while 16 bytes from offset 24 take min(76, 16) = 16, header bytes 24 to 39.
    const std::size_t count = std::min<std::size_t>(kHeaderSize - from, static_cast<std::size_t>(amount));
    std::memcpy(buffer, mended->header + from, count);
  }
  return result;
}
int MendedWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  // One write that starts below offset 100 drops the whole mended header, however few bytes it
  // writes; writes from offset 100 on leave it in force.
  if (offset < static_cast<sqlite3_int64>(kHeaderSize)) {
    mended->mended = false;  // the header is now what is written
  }
  return mended->below->pMethods->xWrite(mended->below, buffer, amount, offset);
}
int MendedTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return Below(file)->pMethods->xTruncate(Below(file), size);
}
int MendedSync(sqlite3_file* file, int flags) {
  return Below(file)->pMethods->xSync(Below(file), flags);
}
int MendedFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Below(file)->pMethods->xFileSize(Below(file), size);
}
// Locks are taken on the file beneath, so they also count against connections that opened it
// without this VFS.
int MendedLock(sqlite3_file* file, int level) {
  return Below(file)->pMethods->xLock(Below(file), level);
}
int MendedUnlock(sqlite3_file* file, int level) {
  return Below(file)->pMethods->xUnlock(Below(file), level);
}
int MendedCheckReservedLock(sqlite3_file* file, int* reserved) {
  return Below(file)->pMethods->xCheckReservedLock(Below(file), reserved);
}
int MendedFileControl(sqlite3_file* file, int operation, void* argument) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  if (operation == kMendHeaderOperation) {
    // Copied, so the caller's buffer need not outlive the call. It must hold 100 bytes, as no
    // length comes with it.
    std::memcpy(mended->header, argument, kHeaderSize);
    mended->mended = true;
    return SQLITE_OK;
  }
  return mended->below->pMethods->xFileControl(mended->below, operation, argument);
}
int MendedSectorSize(sqlite3_file* file) {
  return Below(file)->pMethods->xSectorSize(Below(file));
}
int MendedDeviceCharacteristics(sqlite3_file* file) {
  return Below(file)->pMethods->xDeviceCharacteristics(Below(file));
}
// kMendedMethods declares version 3 whatever the file beneath offers, so the shared-memory calls
// go through helpers that first check that the method exists there.
int MendedShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  return ShmMapBelow(Below(file), region, size, extend, memory);
}
int MendedShmLock(sqlite3_file* file, int offset, int count, int flags) {
  return ShmLockBelow(Below(file), offset, count, flags);
}
void MendedShmBarrier(sqlite3_file* file) {
  ShmBarrierBelow(Below(file));
}
int MendedShmUnmap(sqlite3_file* file, int remove) {
  return ShmUnmapBelow(Below(file), remove);
}
// Memory-mapped reads would pass the mended header by: every page is read through MendedRead.
int MendedFetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, int /*amount*/, void** pointer) {
  *pointer = nullptr;
  // Success with a null pointer tells SQLite that no mapping is to be had, and it falls back to
  // xRead.
  return SQLITE_OK;
}
int MendedUnfetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, void* /*pointer*/) {
  return SQLITE_OK;
}

const sqlite3_io_methods kMendedMethods = {3,
                                           MendedClose,
                                           MendedRead,
                                           MendedWrite,
                                           MendedTruncate,
                                           MendedSync,
                                           MendedFileSize,
                                           MendedLock,
                                           MendedUnlock,
                                           MendedCheckReservedLock,
                                           MendedFileControl,
                                           MendedSectorSize,
                                           MendedDeviceCharacteristics,
                                           MendedShmMap,
                                           MendedShmLock,
                                           MendedShmBarrier,
                                           MendedShmUnmap,
                                           MendedFetch,
                                           MendedUnfetch};

int MendedOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* mended = reinterpret_cast<MendedFile*>(file);
  mended->base.pMethods = nullptr;
  mended->mended = false;
  // szOsFile counts this struct plus the file beneath, so the memory just past the struct is the
  // room reserved for that file.
  mended->below = reinterpret_cast<sqlite3_file*>(mended + 1);
  mended->below->pMethods = nullptr;
  const int result = BelowVfs(vfs)->xOpen(BelowVfs(vfs), name, mended->below, flags, out_flags);
  // The methods beneath decide, not the result code: SQLite closes a file even after a failed open
  // when its methods are set, and MendedClose must then reach the one beneath.
  if (mended->below->pMethods != nullptr) {
    mended->base.pMethods = &kMendedMethods;
  }
  return result;
}
constexpr const char* kVfsName = "collegamenti-intestazione";

// A mending VFS and the name it is registered under.
struct MendingVfs {
  ShimBelow below;
  std::string name;
  sqlite3_vfs vfs{};
};

}  // namespace

const char* MendingVfsName(const char* below_name) {
  // One mending VFS for each VFS beneath, registered on first use and kept for the process: SQLite holds
  // on to a registered VFS, and one over a VFS that has since gone is never handed out again.
  static std::mutex guard;
  // Held by pointer because SQLite keeps the addresses of the vfs, its name and its `below`, which
  // must not move when the vector grows.
  static std::vector<std::unique_ptr<MendingVfs>> made;
  sqlite3_vfs* below = sqlite3_vfs_find(below_name);
  if (below == nullptr) {
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(guard);
  for (const std::unique_ptr<MendingVfs>& mending : made) {
    // The second test asks SQLite whether the name still leads to this very object, so an entry no
    // longer registered is passed over.
    if (mending->below.vfs == below && sqlite3_vfs_find(mending->name.c_str()) == &mending->vfs) {
      return mending->name.c_str();
    }
  }
  auto mending = std::make_unique<MendingVfs>();
  // Numbered by the entries already made, so that names differ: the first ends in -1, one over a
  // second VFS in -2. A failed registration adds no entry, and its number is used again.
  mending->name = std::string(kVfsName) + "-" + std::to_string(made.size() + 1);
  mending->below.vfs = below;
  sqlite3_vfs& vfs = mending->vfs;
  FillShimVfs(vfs, mending->below, mending->name.c_str(), static_cast<int>(sizeof(MendedFile)), MendedOpen);
  // The 0 keeps it from becoming the default VFS: a connection has to ask for it by name.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
    return nullptr;
  }
  made.push_back(std::move(mending));
  return made.back()->name.c_str();
}

bool UseMendedHeader(sqlite3* db, const std::string& header) {
  if (header.size() != kHeaderSize) {
    return false;
  }
  sqlite3_vfs* vfs = nullptr;
  // Comparing xOpen recognises a mending VFS whichever VFS lies beneath it, and keeps the private
  // operation from being sent to a file layer of another kind.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr ||
      vfs->xOpen != MendedOpen) {
    return false;
  }
  unsigned char bytes[kHeaderSize];
  std::memcpy(bytes, header.data(), kHeaderSize);
  return sqlite3_file_control(db, "main", kMendHeaderOperation, bytes) == SQLITE_OK;
}

// The address of the method table marks a file as a MendedFile; without that test the cast in
// Below would read past a foreign struct.
sqlite3_file* UnmendedFile(sqlite3_file* file) noexcept {
  return file != nullptr && file->pMethods == &kMendedMethods ? Below(file) : file;
}

}  // namespace collegamenti::engine
