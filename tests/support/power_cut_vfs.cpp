/*
 * Registers a SQLite VFS that wraps the default one and reports to the disk model what SQLite does
 * to files in watched folders. Open places the shim's record and the real handle in one block; the
 * file methods then find both from the pointer SQLite passes. Watched writes also pass through
 * this object's own counter, which injects error codes or a full disk. Files outside the watched
 * folders go straight to the real VFS. SQLite holds pointers into the object, so it must outlive
 * the connections that use it.
 */
#include "tests/support/power_cut_vfs.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace collegamenti::testing {
namespace {

// One open file of the shim: SQLite's handle, then the real VFS's handle right after it.
struct ShimFile {
  // Must stay the first member: SQLite knows the handle by this address, and Shim casts it back to
  // the whole record.
  sqlite3_file base;
  PowerCutVfs* vfs;
  // Owned by the handle: made in Open, deleted in Close.
  std::string* path;  // null for a file the disk does not watch
  bool sync_folder;   // a journal or WAL file opened to be created: its folder is synced on its first sync
};
// Rounded up to a multiple of 8 so that the real handle behind it is aligned: a size of 36 would
// give 43, then 40.
constexpr int kShimSize = static_cast<int>((sizeof(ShimFile) + 7) & ~static_cast<std::size_t>(7));

ShimFile& Shim(sqlite3_file* file) {
  return *reinterpret_cast<ShimFile*>(file);
}

sqlite3_file* RealFile(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kShimSize);
}

PowerCutVfs& Owner(sqlite3_vfs* vfs) {
  return *static_cast<PowerCutVfs*>(vfs->pAppData);
}

// True when the file is watched and the power is out: the call then fails.
bool Dead(sqlite3_file* file) {
  const ShimFile& shim = Shim(file);
  return shim.path != nullptr && shim.vfs->Disk().PowerIsOut();
}

// Works without power too, so that SQLite can always release its handles after a cut.
int Close(sqlite3_file* file) {
  sqlite3_file* real = RealFile(file);
  const int result = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  delete Shim(file).path;
  Shim(file).path = nullptr;
  return result;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  // The open handle still holds the file that the cut replaced, so a read let through would return
  // bytes the disk has lost.
  if (Dead(file)) {
    return SQLITE_IOERR_READ;
  }
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xRead(real, buffer, amount, offset);
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  ShimFile& shim = Shim(file);
  sqlite3_file* real = RealFile(file);
  if (shim.path == nullptr) {
    return real->pMethods->xWrite(real, buffer, amount, offset);
  }
  PowerCutDisk& disk = shim.vfs->Disk();
  if (disk.PowerIsOut()) {
    return SQLITE_IOERR_WRITE;
  }
  // Has to come before Full, which looks at the counter this call raises. An injected fault
  // returns before BeginWrite, so the disk's own count of writes does not include it.
  if (const int fault = shim.vfs->NextWriteFault(); fault != SQLITE_OK) {
    return fault;
  }
  if (shim.vfs->Full()) {
    sqlite3_int64 size = 0;
    // A full disk still accepts writes inside the file's present size. With 8192 bytes, 4096 at
    // offset 4096 pass, while 4096 at offset 8192 would end at 12288 and get SQLITE_FULL. A size
    // that cannot be read counts as full.
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || offset + amount > size) {
      return SQLITE_FULL;
    }
  }
  // Asks about the power again, in one step with the count: another thread may have cut it since
  // the check above, or this may be the write set for the cut.
  if (!disk.BeginWrite(*shim.path)) {
    return SQLITE_IOERR_WRITE;
  }
  const int result = real->pMethods->xWrite(real, buffer, amount, offset);
  if (result == SQLITE_OK) {
    disk.Wrote(*shim.path, offset, buffer, amount);
  }
  return result;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (Dead(file)) {
    return SQLITE_IOERR_TRUNCATE;
  }
  sqlite3_file* real = RealFile(file);
  const int result = real->pMethods->xTruncate(real, size);
  if (Shim(file).path != nullptr) {
    // Reported whatever the result, since the length may have changed. The new size is not kept as
    // an unsynced change, so a cut goes back to the synced one.
    Shim(file).vfs->Disk().Resized(*Shim(file).path);
  }
  return result;
}

int Sync(sqlite3_file* file, int flags) {
  ShimFile& shim = Shim(file);
  sqlite3_file* real = RealFile(file);
  if (shim.path == nullptr) {
    return real->pMethods->xSync(real, flags);
  }
  PowerCutDisk& disk = shim.vfs->Disk();
  // Also refuses when the power is already out, so no separate check is needed.
  if (!disk.BeginSync("xSync", *shim.path)) {
    return SQLITE_IOERR_FSYNC;
  }
  const int result = real->pMethods->xSync(real, flags);
  if (result != SQLITE_OK) {
    return result;
  }
  disk.FileSynced(*shim.path);
  // The first sync of a new journal is thus two sync points. If the content is sync 5 and the
  // folder sync 6, a cut at 6 loses the journal, because its name was never synced.
  if (shim.sync_folder) {
    // What the POSIX VFS does on the first sync of a journal it was asked to create.
    shim.sync_folder = false;
    if (!disk.BeginSync("xSync: the folder of a new journal", *shim.path)) {
      return SQLITE_IOERR_FSYNC;
    }
    disk.FolderSynced(*shim.path);
  }
  return SQLITE_OK;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (Dead(file)) {
    return SQLITE_IOERR_FSTAT;
  }
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xFileSize(real, size);
}

// Locks and shared memory are passed on even without power: they change nothing the model keeps,
// and SQLite must be able to let go of them.
int Lock(sqlite3_file* file, int level) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xLock(real, level);
}

int Unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xUnlock(real, level);
}

int CheckReservedLock(sqlite3_file* file, int* reserved) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xCheckReservedLock(real, reserved);
}

int FileControl(sqlite3_file* file, int op, void* argument) {
  if (Dead(file)) {
    // SQLite takes this answer as an operation the VFS does not support, not as a disk error.
    return SQLITE_NOTFOUND;
  }
  sqlite3_file* real = RealFile(file);
  const int result = real->pMethods->xFileControl(real, op, argument);
  if (op == SQLITE_FCNTL_SIZE_HINT && Shim(file).path != nullptr) {
    Shim(file).vfs->Disk().Resized(*Shim(file).path);  // the real VFS may have grown the file itself
  }
  return result;
}

int SectorSize(sqlite3_file* file) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xSectorSize(real);
}

int DeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xDeviceCharacteristics(real);
}

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xShmMap(real, region, size, extend, memory);
}

int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xShmLock(real, offset, count, flags);
}

void ShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = RealFile(file);
  real->pMethods->xShmBarrier(real);
}

int ShmUnmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xShmUnmap(real, delete_flag);
}

// Version 2: no xFetch, so SQLite never reads through a memory map that the shim cannot see.
const sqlite3_io_methods kMethods = {
    2,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    nullptr,
    nullptr,
};

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  PowerCutVfs& owner = Owner(vfs);
  ShimFile& shim = Shim(file);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until everything
  // has succeeded.
  shim.base.pMethods = nullptr;
  shim.vfs = &owner;
  shim.path = nullptr;
  shim.sync_folder = false;
  // SQLite passes a null name for a temporary file; such a file is never watched.
  const bool watched = name != nullptr && owner.Disk().Watches(name);
  if (watched && owner.Disk().PowerIsOut()) {
    return SQLITE_CANTOPEN;
  }
  std::error_code ignored;
  // Must be asked before the real open, which may create the file.
  const bool existed = watched && std::filesystem::exists(platform::PathFromUtf8(name), ignored);
  sqlite3_file* real = RealFile(file);
  real->pMethods = nullptr;
  const int result = owner.Real()->xOpen(owner.Real(), name, real, flags, out_flags);
  if (result != SQLITE_OK) {
    // A real VFS may fail and still need closing. SQLite will not call Close for this handle, so
    // it is done here.
    if (real->pMethods != nullptr) {
      real->pMethods->xClose(real);
    }
    return result;
  }
  if (watched) {
    shim.path = new std::string(name);
    if (!existed) {
      owner.Disk().Created(name);
    }
    // Decided by the open flags alone, so a journal that already existed also has its folder
    // synced once.
    shim.sync_folder =
        (flags & SQLITE_OPEN_CREATE) != 0 &&
        (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  }
  shim.base.pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync_folder) {
  PowerCutVfs& owner = Owner(vfs);
  PowerCutDisk& disk = owner.Disk();
  if (!disk.Watches(name)) {
    return owner.Real()->xDelete(owner.Real(), name, sync_folder);
  }
  if (disk.PowerIsOut()) {
    return SQLITE_IOERR_DELETE;
  }
  const int result = owner.Real()->xDelete(owner.Real(), name, sync_folder);
  if (result != SQLITE_OK) {
    return result;
  }
  disk.Removed(name);
  if (sync_folder != 0) {
    // The real delete has already synced the folder, but the model makes that a step of its own: a
    // cut here brings the name back.
    if (!disk.BeginSync("xDelete: the folder", name)) {
      return SQLITE_IOERR_DIR_FSYNC;
    }
    disk.FolderSynced(name);
  }
  return SQLITE_OK;
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  // The real VFS is given its own pointer, not the shim's, because its methods may look up their
  // data through it. Without power this still answers, from the restored folder.
  return Owner(vfs).Real()->xAccess(Owner(vfs).Real(), name, flags, result);
}

int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return Owner(vfs).Real()->xFullPathname(Owner(vfs).Real(), name, size, out);
}

void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  return Owner(vfs).Real()->xDlOpen(Owner(vfs).Real(), name);
}

void DlError(sqlite3_vfs* vfs, int size, char* out) {
  Owner(vfs).Real()->xDlError(Owner(vfs).Real(), size, out);
}

void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return Owner(vfs).Real()->xDlSym(Owner(vfs).Real(), handle, symbol);
}

void DlClose(sqlite3_vfs* vfs, void* handle) {
  Owner(vfs).Real()->xDlClose(Owner(vfs).Real(), handle);
}

int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return Owner(vfs).Real()->xRandomness(Owner(vfs).Real(), size, out);
}

int Sleep(sqlite3_vfs* vfs, int microseconds) {
  return Owner(vfs).Real()->xSleep(Owner(vfs).Real(), microseconds);
}

int CurrentTime(sqlite3_vfs* vfs, double* now) {
  return Owner(vfs).Real()->xCurrentTime(Owner(vfs).Real(), now);
}

int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return Owner(vfs).Real()->xGetLastError(Owner(vfs).Real(), size, out);
}

int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return Owner(vfs).Real()->xCurrentTimeInt64(Owner(vfs).Real(), now);
}

}  // namespace

PowerCutVfs::PowerCutVfs(PowerCutDisk& disk, bool make_default, std::string name)
    : disk_(disk), name_(std::move(name)), real_(sqlite3_vfs_find(nullptr)) {
  // xCurrentTimeInt64, which the shim forwards, exists from version 2 of the structure.
  if (real_ == nullptr || real_->iVersion < 2) {
    std::abort();
  }
  shim_.iVersion = 2;
  // SQLite allocates this many bytes per handle, which makes room for the shim's record and the
  // real handle behind it.
  shim_.szOsFile = kShimSize + real_->szOsFile;
  shim_.mxPathname = real_->mxPathname;
  // SQLite keeps this pointer, so name_ must not change while the shim is registered.
  shim_.zName = name_.c_str();
  shim_.pAppData = this;
  shim_.xOpen = Open;
  shim_.xDelete = Delete;
  shim_.xAccess = Access;
  shim_.xFullPathname = FullPathname;
  shim_.xDlOpen = DlOpen;
  shim_.xDlError = DlError;
  shim_.xDlSym = DlSym;
  shim_.xDlClose = DlClose;
  shim_.xRandomness = Randomness;
  shim_.xSleep = Sleep;
  shim_.xCurrentTime = CurrentTime;
  shim_.xGetLastError = GetLastError;
  shim_.xCurrentTimeInt64 = CurrentTimeInt64;
  if (sqlite3_vfs_register(&shim_, make_default ? 1 : 0) != SQLITE_OK) {
    std::abort();
  }
}

PowerCutVfs::~PowerCutVfs() {
  // Asked before unregistering, when the answer is still known. The old default is put back only
  // if the shim held that place, so a default chosen later by someone else stays.
  const bool was_default = sqlite3_vfs_find(nullptr) == &shim_;
  sqlite3_vfs_unregister(&shim_);
  if (was_default) {
    sqlite3_vfs_register(real_, 1);
  }
}

void PowerCutVfs::FailWrite(int n, int code, bool every_later) {
  fail_code_ = code;
  fail_later_ = every_later;
  // Counted from the writes so far: after 10 writes, n = 3 fails write 13, and with every_later
  // also 14 and those after it. Set last, once the code and the range are in place.
  fail_at_ = n > 0 ? writes_ + n : 0;
}

void PowerCutVfs::FillFromWrite(int n) {
  full_from_ = n > 0 ? writes_ + n : 0;
}

bool PowerCutVfs::Full() const noexcept {
  const int from = full_from_;
  // The current write is already counted when Write asks: after 4 writes, FillFromWrite(1) gives
  // 5, and the next write is the first to find the disk full.
  return from > 0 && writes_ >= from;
}

int PowerCutVfs::NextWriteFault() noexcept {
  // Failed attempts use up a number too, so a retry after a single fault gets the next one and
  // goes through.
  const int write = ++writes_;
  const int at = fail_at_;
  if (at > 0 && (write == at || (fail_later_ && write > at))) {
    return fail_code_;
  }
  return SQLITE_OK;
}

}  // namespace collegamenti::testing
