#include "engine/in_place/bulk_io_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/in_place/shim_vfs.h"
#include "engine/in_place/vfs_file.h"

namespace collegamenti::engine {

// The bytes one read ahead takes, and those gathered before a write is made: the most the file layer
// beneath takes in one call. From about this size on the kernel's cost per byte no longer falls; a 4 KiB
// page per call costs it two to three times as much.
constexpr int kReadAheadBytes = static_cast<int>(kFileLayerPieceBytes);
constexpr int kGatheredBytes = static_cast<int>(kFileLayerPieceBytes);

struct BulkIoState {
  ShimBelow below;
  std::string name;
  std::string gathered_path;
  // The gathered file's name as the VFS beneath makes it full, as SQLite hands it to xOpen.
  std::string gathered_name;
  sqlite3_vfs vfs{};
  // The result code of the first gathered write that failed, SQLITE_OK while none did.
  std::atomic<int> gathered_failure{SQLITE_OK};
};

namespace {

// A file of the bulk-I/O VFS; the file beneath follows it in the memory SQLite gives.
struct BulkFile {
  sqlite3_file base{};
  sqlite3_file* below = nullptr;
  std::atomic<int>* gathered_failure = nullptr;
  bool main_database = false;
  bool gathered = false;
  bool maps_shared_memory = false;
  int lock = SQLITE_LOCK_NONE;

  // The read ahead: `ahead_size` bytes of the file from `ahead_offset`; and where the last read began and
  // ended, to see reads that follow or precede one another.
  std::unique_ptr<unsigned char[]> ahead;
  sqlite3_int64 ahead_offset = 0;
  int ahead_size = 0;
  sqlite3_int64 last_read_offset = -1;
  sqlite3_int64 last_read_end = -1;

  // Gathered writes not yet made: `pending_size` bytes for the file from `pending_offset`.
  std::unique_ptr<unsigned char[]> pending;
  sqlite3_int64 pending_offset = 0;
  int pending_size = 0;

  sqlite3_int64 PendingEnd() const noexcept { return pending_offset + pending_size; }
  bool KeepsReadAhead() const noexcept {
    return main_database && !maps_shared_memory && lock >= SQLITE_LOCK_SHARED;
  }
};

constexpr std::size_t kBulkFileBytes = (sizeof(BulkFile) + 7) / 8 * 8;

BulkFile& Bulk(sqlite3_file* file) {
  return *reinterpret_cast<BulkFile*>(file);
}
sqlite3_file* Below(sqlite3_file* file) {
  return Bulk(file).below;
}

bool Overlaps(sqlite3_int64 offset, sqlite3_int64 size, sqlite3_int64 other_offset,
              sqlite3_int64 other_size) {
  return offset < other_offset + other_size && other_offset < offset + size;
}

// Makes the gathered writes; a failure is kept for ThrowIfGatheredWriteFailed and returned.
int MakePendingWrites(BulkFile& bulk) {
  if (bulk.pending_size == 0) {
    return SQLITE_OK;
  }
  const int result =
      bulk.below->pMethods->xWrite(bulk.below, bulk.pending.get(), bulk.pending_size, bulk.pending_offset);
  bulk.pending_size = 0;
  if (result != SQLITE_OK) {
    int none = SQLITE_OK;
    bulk.gathered_failure->compare_exchange_strong(none, result);
  }
  return result;
}

// Makes the gathered writes first when they lie within the `size` bytes from `offset`.
int MakePendingWritesOver(BulkFile& bulk, sqlite3_int64 offset, sqlite3_int64 size) {
  return bulk.pending_size > 0 && Overlaps(offset, size, bulk.pending_offset, bulk.pending_size)
             ? MakePendingWrites(bulk)
             : SQLITE_OK;
}

// Gives `buffer` its `kFileLayerPieceBytes` on first use; false when there is no memory for them.
bool HasPiece(std::unique_ptr<unsigned char[]>& buffer) {
  if (!buffer) {
    buffer.reset(new (std::nothrow) unsigned char[kFileLayerPieceBytes]);
  }
  return buffer != nullptr;
}

// A gathered file that lost a write refuses to be told whole: its syncs fail as that write did.
int GatheredFailure(const BulkFile& bulk) {
  return bulk.gathered ? bulk.gathered_failure->load() : SQLITE_OK;
}

void LetGoOfReadAhead(BulkFile& bulk) noexcept {
  bulk.ahead_size = 0;
  bulk.last_read_offset = -1;
  bulk.last_read_end = -1;
}

int BulkClose(sqlite3_file* file) {
  BulkFile& bulk = Bulk(file);
  const int made = MakePendingWrites(bulk);
  sqlite3_file* below = bulk.below;
  const int closed = below->pMethods != nullptr ? below->pMethods->xClose(below) : SQLITE_OK;
  bulk.~BulkFile();
  return made != SQLITE_OK ? made : closed;
}

// Fills the read ahead with the piece of the file from `from`, as long as the file has it; false when it
// cannot be had.
bool FillReadAhead(BulkFile& bulk, sqlite3_int64 from) {
  if (MakePendingWritesOver(bulk, from, kReadAheadBytes) != SQLITE_OK) {
    return false;
  }
  sqlite3_int64 size = 0;
  if (bulk.below->pMethods->xFileSize(bulk.below, &size) != SQLITE_OK || from >= size) {
    return false;
  }
  if (!HasPiece(bulk.ahead)) {
    return false;
  }
  const int length = static_cast<int>(std::min<sqlite3_int64>(kReadAheadBytes, size - from));
  if (bulk.below->pMethods->xRead(bulk.below, bulk.ahead.get(), length, from) != SQLITE_OK) {
    bulk.ahead_size = 0;
    return false;
  }
  bulk.ahead_offset = from;
  bulk.ahead_size = length;
  return true;
}

bool InReadAhead(const BulkFile& bulk, sqlite3_int64 offset, int amount) {
  return offset >= bulk.ahead_offset && offset + amount <= bulk.ahead_offset + bulk.ahead_size;
}

// A read that follows the one before it fills the read ahead from itself on; one that comes right before
// it (as the check of a b-tree reads a page's children, from the last to the first) fills it with the
// piece that ends with it.
bool ReadFromReadAhead(BulkFile& bulk, void* buffer, int amount, sqlite3_int64 offset) {
  const bool follows = offset == bulk.last_read_end;
  const bool precedes = offset + amount == bulk.last_read_offset;
  bulk.last_read_offset = offset;
  bulk.last_read_end = offset + amount;
  if (!bulk.KeepsReadAhead() || amount > kReadAheadBytes / 4) {
    return false;
  }
  if (!InReadAhead(bulk, offset, amount)) {
    const sqlite3_int64 from =
        precedes ? std::max<sqlite3_int64>(0, offset + amount - kReadAheadBytes) : offset;
    if (!(follows || precedes) || !FillReadAhead(bulk, from) || !InReadAhead(bulk, offset, amount)) {
      return false;
    }
  }
  std::memcpy(buffer, bulk.ahead.get() + (offset - bulk.ahead_offset), static_cast<std::size_t>(amount));
  return true;
}

int BulkRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  BulkFile& bulk = Bulk(file);
  if (const int made = MakePendingWritesOver(bulk, offset, amount); made != SQLITE_OK) {
    return made;
  }
  if (ReadFromReadAhead(bulk, buffer, amount, offset)) {
    return SQLITE_OK;
  }
  const int result = bulk.below->pMethods->xRead(bulk.below, buffer, amount, offset);
  // Past the end of the file beneath, the file may still be as long as gathered writes beyond make it.
  if (result == SQLITE_IOERR_SHORT_READ && bulk.pending_size > 0) {
    const int made = MakePendingWrites(bulk);
    return made != SQLITE_OK ? made : bulk.below->pMethods->xRead(bulk.below, buffer, amount, offset);
  }
  return result;
}

int BulkWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  BulkFile& bulk = Bulk(file);
  if (bulk.ahead_size > 0 && Overlaps(offset, amount, bulk.ahead_offset, bulk.ahead_size)) {
    bulk.ahead_size = 0;
  }
  if (!bulk.gathered) {
    return bulk.below->pMethods->xWrite(bulk.below, buffer, amount, offset);
  }
  if (const int failure = GatheredFailure(bulk); failure != SQLITE_OK) {
    return failure;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (bulk.pending_size > 0) {
    if (offset >= bulk.pending_offset && offset + amount <= bulk.PendingEnd()) {
      std::memcpy(bulk.pending.get() + (offset - bulk.pending_offset), bytes,
                  static_cast<std::size_t>(amount));
      return SQLITE_OK;
    }
    if (offset == bulk.PendingEnd() && bulk.pending_size + amount <= kGatheredBytes) {
      std::memcpy(bulk.pending.get() + bulk.pending_size, bytes, static_cast<std::size_t>(amount));
      bulk.pending_size += amount;
      return SQLITE_OK;
    }
    const int made = MakePendingWrites(bulk);
    if (made != SQLITE_OK) {
      return made;
    }
  }
  if (amount >= kGatheredBytes / 2) {
    return bulk.below->pMethods->xWrite(bulk.below, buffer, amount, offset);
  }
  if (!HasPiece(bulk.pending)) {
    return bulk.below->pMethods->xWrite(bulk.below, buffer, amount, offset);
  }
  std::memcpy(bulk.pending.get(), bytes, static_cast<std::size_t>(amount));
  bulk.pending_offset = offset;
  bulk.pending_size = amount;
  return SQLITE_OK;
}

int BulkTruncate(sqlite3_file* file, sqlite3_int64 size) {
  BulkFile& bulk = Bulk(file);
  LetGoOfReadAhead(bulk);
  const int made = MakePendingWrites(bulk);
  if (made != SQLITE_OK) {
    return made;
  }
  return bulk.below->pMethods->xTruncate(bulk.below, size);
}

int BulkSync(sqlite3_file* file, int flags) {
  BulkFile& bulk = Bulk(file);
  const int made = MakePendingWrites(bulk);
  if (made != SQLITE_OK) {
    return made;
  }
  if (const int failure = GatheredFailure(bulk); failure != SQLITE_OK) {
    return failure;
  }
  return bulk.below->pMethods->xSync(bulk.below, flags);
}

int BulkFileSize(sqlite3_file* file, sqlite3_int64* size) {
  BulkFile& bulk = Bulk(file);
  const int result = bulk.below->pMethods->xFileSize(bulk.below, size);
  if (result == SQLITE_OK && bulk.pending_size > 0) {
    *size = std::max(*size, bulk.PendingEnd());
  }
  return result;
}

int BulkLock(sqlite3_file* file, int level) {
  BulkFile& bulk = Bulk(file);
  const int result = bulk.below->pMethods->xLock(bulk.below, level);
  if (result == SQLITE_OK) {
    bulk.lock = std::max(bulk.lock, level);
  }
  return result;
}

// Whoever takes the lock next reads the gathered writes already made.
int BulkUnlock(sqlite3_file* file, int level) {
  BulkFile& bulk = Bulk(file);
  const int made = MakePendingWrites(bulk);
  const int result = bulk.below->pMethods->xUnlock(bulk.below, level);
  bulk.lock = result == SQLITE_OK ? level : SQLITE_LOCK_NONE;
  if (bulk.lock < SQLITE_LOCK_SHARED) {
    LetGoOfReadAhead(bulk);
  }
  return made != SQLITE_OK ? made : result;
}

int BulkCheckReservedLock(sqlite3_file* file, int* reserved) {
  return Below(file)->pMethods->xCheckReservedLock(Below(file), reserved);
}
int BulkFileControl(sqlite3_file* file, int operation, void* argument) {
  return Below(file)->pMethods->xFileControl(Below(file), operation, argument);
}
int BulkSectorSize(sqlite3_file* file) {
  return Below(file)->pMethods->xSectorSize(Below(file));
}
int BulkDeviceCharacteristics(sqlite3_file* file) {
  return Below(file)->pMethods->xDeviceCharacteristics(Below(file));
}

// Another connection may write the file while this one holds its shared lock and reads its WAL: from the
// first mapping on, every read goes to the file.
int BulkShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  BulkFile& bulk = Bulk(file);
  bulk.maps_shared_memory = true;
  LetGoOfReadAhead(bulk);
  return ShmMapBelow(bulk.below, region, size, extend, memory);
}
int BulkShmLock(sqlite3_file* file, int offset, int count, int flags) {
  return ShmLockBelow(Below(file), offset, count, flags);
}
void BulkShmBarrier(sqlite3_file* file) {
  ShmBarrierBelow(Below(file));
}
int BulkShmUnmap(sqlite3_file* file, int remove) {
  return ShmUnmapBelow(Below(file), remove);
}

// Pages read through a memory map are the file's own: the gathered writes are made first.
int BulkFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  *pointer = nullptr;
  BulkFile& bulk = Bulk(file);
  const int made = MakePendingWrites(bulk);
  if (made != SQLITE_OK) {
    return made;
  }
  if (bulk.below->pMethods->iVersion < 3 || bulk.below->pMethods->xFetch == nullptr) {
    return SQLITE_OK;
  }
  return bulk.below->pMethods->xFetch(bulk.below, offset, amount, pointer);
}
int BulkUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  sqlite3_file* below = Below(file);
  if (below->pMethods->iVersion < 3 || below->pMethods->xUnfetch == nullptr) {
    return SQLITE_OK;
  }
  return below->pMethods->xUnfetch(below, offset, pointer);
}

const sqlite3_io_methods kBulkMethods = {3,
                                         BulkClose,
                                         BulkRead,
                                         BulkWrite,
                                         BulkTruncate,
                                         BulkSync,
                                         BulkFileSize,
                                         BulkLock,
                                         BulkUnlock,
                                         BulkCheckReservedLock,
                                         BulkFileControl,
                                         BulkSectorSize,
                                         BulkDeviceCharacteristics,
                                         BulkShmMap,
                                         BulkShmLock,
                                         BulkShmBarrier,
                                         BulkShmUnmap,
                                         BulkFetch,
                                         BulkUnfetch};

int BulkOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto& state = *static_cast<BulkIoState*>(ShimOwner(vfs));
  auto* bulk = new (file) BulkFile;
  bulk->below = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kBulkFileBytes);
  bulk->below->pMethods = nullptr;
  bulk->gathered_failure = &state.gathered_failure;
  bulk->main_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  bulk->gathered =
      bulk->main_database && name != nullptr && !state.gathered_name.empty() && state.gathered_name == name;
  const int result = BelowVfs(vfs)->xOpen(BelowVfs(vfs), name, bulk->below, flags, out_flags);
  if (bulk->below->pMethods == nullptr) {
    bulk->~BulkFile();
    file->pMethods = nullptr;
    return result;
  }
  bulk->base.pMethods = &kBulkMethods;
  return result;
}

}  // namespace

BulkIoVfs::BulkIoVfs(const char* below, const std::string& gathered_path)
    : state_(std::make_unique<BulkIoState>()) {
  static std::atomic<int> made{0};
  sqlite3_vfs* beneath = sqlite3_vfs_find(below);
  if (beneath == nullptr) {
    throw Failure(kEngineError, "Livello dei file del database non disponibile: " +
                                    std::string(below != nullptr ? below : "(predefinito)") + ".");
  }
  state_->below.vfs = beneath;
  state_->below.owner = state_.get();
  state_->name = "collegamenti-blocchi-" + std::to_string(++made);
  state_->gathered_path = gathered_path;
  std::vector<char> full(static_cast<std::size_t>(beneath->mxPathname) + 1, '\0');
  const int resolved =
      beneath->xFullPathname(beneath, gathered_path.c_str(), beneath->mxPathname + 1, full.data());
  // A name the VFS beneath cannot make full gathers nothing: its writes are only made one by one.
  if ((resolved & 0xff) == SQLITE_OK) {
    state_->gathered_name = full.data();
  }
  FillShimVfs(state_->vfs, state_->below, state_->name.c_str(), static_cast<int>(kBulkFileBytes), BulkOpen);
  if (sqlite3_vfs_register(&state_->vfs, 0) != SQLITE_OK) {
    throw Failure(kEngineError, "Impossibile registrare il livello dei file " + state_->name + ".");
  }
}

BulkIoVfs::~BulkIoVfs() {
  sqlite3_vfs_unregister(&state_->vfs);
}

const char* BulkIoVfs::Name() const noexcept {
  return state_->name.c_str();
}

const std::string& BulkIoVfs::GatheredPath() const noexcept {
  return state_->gathered_path;
}

void BulkIoVfs::ThrowIfGatheredWriteFailed(const std::string& path) const {
  CheckFileLayer(state_->gathered_failure.load(), path, "la scrittura");
}

}  // namespace collegamenti::engine
