/*
 * Supplies the parts that a VFS layered over another has in common with it. FillShimVfs builds the
 * outer sqlite3_vfs and stores in pAppData the link to the VFS beneath; the forwarding methods
 * follow that link on each call, so it has to be set before registration. The shared-memory
 * helpers work on files instead, and give a fixed answer where the file beneath lacks the method.
 */
#include "engine/in_place/shim_vfs.h"

namespace collegamenti::engine {
namespace {

// The VFS beneath is passed as the first argument in place of the shim, here and in the methods
// that follow, because a VFS finds its own state through that pointer.
int ShimDelete(sqlite3_vfs* vfs, const char* name, int sync) {
  return BelowVfs(vfs)->xDelete(BelowVfs(vfs), name, sync);
}
int ShimAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return BelowVfs(vfs)->xAccess(BelowVfs(vfs), name, flags, result);
}
int ShimFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return BelowVfs(vfs)->xFullPathname(BelowVfs(vfs), name, size, out);
}
void* ShimDlOpen(sqlite3_vfs* vfs, const char* name) {
  return BelowVfs(vfs)->xDlOpen(BelowVfs(vfs), name);
}
void ShimDlError(sqlite3_vfs* vfs, int size, char* message) {
  BelowVfs(vfs)->xDlError(BelowVfs(vfs), size, message);
}
// Returns a pointer to a function, which is why the parameter list sits inside the declarator.
void (*ShimDlSym(sqlite3_vfs* vfs, void* library, const char* symbol))() {
  return BelowVfs(vfs)->xDlSym(BelowVfs(vfs), library, symbol);
}
void ShimDlClose(sqlite3_vfs* vfs, void* library) {
  BelowVfs(vfs)->xDlClose(BelowVfs(vfs), library);
}
int ShimRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return BelowVfs(vfs)->xRandomness(BelowVfs(vfs), size, out);
}
int ShimSleep(sqlite3_vfs* vfs, int microseconds) {
  return BelowVfs(vfs)->xSleep(BelowVfs(vfs), microseconds);
}
int ShimCurrentTime(sqlite3_vfs* vfs, double* now) {
  return BelowVfs(vfs)->xCurrentTime(BelowVfs(vfs), now);
}
int ShimGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return BelowVfs(vfs)->xGetLastError != nullptr ? BelowVfs(vfs)->xGetLastError(BelowVfs(vfs), size, out) : 0;
}
// The version is tested before the pointer, since a version-1 VFS need not have this field at all.
// Failing that, the time comes from xCurrentTime, in days, and is turned into milliseconds:
// 2440587.5 days * 86400000 = 210866760000000.
int ShimCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  if (BelowVfs(vfs)->iVersion >= 2 && BelowVfs(vfs)->xCurrentTimeInt64 != nullptr) {
    return BelowVfs(vfs)->xCurrentTimeInt64(BelowVfs(vfs), now);
  }
  double days = 0;
  const int result = BelowVfs(vfs)->xCurrentTime(BelowVfs(vfs), &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return result;
}

}  // namespace

void FillShimVfs(sqlite3_vfs& vfs, ShimBelow& below, const char* name, int file_bytes,
                 int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*)) noexcept {
  vfs = sqlite3_vfs{};
  // Version 2 is the one that adds xCurrentTimeInt64; the system-call methods of version 3 are not
  // offered.
  vfs.iVersion = 2;
  // SQLite allocates this many bytes for each file, so the shim's struct and the file beneath
  // share one block.
  vfs.szOsFile = file_bytes + below.vfs->szOsFile;
  vfs.mxPathname = below.vfs->mxPathname;
  vfs.zName = name;
  vfs.pAppData = &below;
  vfs.xOpen = open;
  vfs.xDelete = ShimDelete;
  vfs.xAccess = ShimAccess;
  vfs.xFullPathname = ShimFullPathname;
  vfs.xDlOpen = ShimDlOpen;
  vfs.xDlError = ShimDlError;
  vfs.xDlSym = ShimDlSym;
  vfs.xDlClose = ShimDlClose;
  vfs.xRandomness = ShimRandomness;
  vfs.xSleep = ShimSleep;
  vfs.xCurrentTime = ShimCurrentTime;
  vfs.xGetLastError = ShimGetLastError;
  vfs.xCurrentTimeInt64 = ShimCurrentTimeInt64;
}

// A shim's file may declare shared memory that the file beneath does not have, so its absence has
// to come back as an error here.
int ShmMapBelow(sqlite3_file* below, int region, int size, int extend, void volatile** memory) {
  if (below->pMethods->iVersion < 2 || below->pMethods->xShmMap == nullptr) {
    return SQLITE_IOERR_SHMMAP;
  }
  return below->pMethods->xShmMap(below, region, size, extend, memory);
}
int ShmLockBelow(sqlite3_file* below, int offset, int count, int flags) {
  if (below->pMethods->iVersion < 2 || below->pMethods->xShmLock == nullptr) {
    return SQLITE_IOERR_SHMLOCK;
  }
  return below->pMethods->xShmLock(below, offset, count, flags);
}
// There is no result to return, so a file without the method is passed over in silence.
void ShmBarrierBelow(sqlite3_file* below) {
  if (below->pMethods->iVersion >= 2 && below->pMethods->xShmBarrier != nullptr) {
    below->pMethods->xShmBarrier(below);
  }
}
// Succeeds where the method is missing: nothing can have been mapped through such a file, so
// nothing is left to undo.
int ShmUnmapBelow(sqlite3_file* below, int remove) {
  if (below->pMethods->iVersion < 2 || below->pMethods->xShmUnmap == nullptr) {
    return SQLITE_OK;
  }
  return below->pMethods->xShmUnmap(below, remove);
}

}  // namespace collegamenti::engine
