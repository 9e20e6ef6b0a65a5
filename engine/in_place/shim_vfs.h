// What every VFS of the engine's that sits over another VFS shares: the VFS-level methods (delete, access,
// full path names, randomness, time, ...) forwarded to the VFS beneath, and the shared-memory methods of a
// file forwarded to the file beneath. A shim fills in its own open and its own file methods. Internal to the
// engine.
#pragma once

#include <sqlite3.h>

namespace collegamenti::engine {

// What a shim's sqlite3_vfs::pAppData points to: the VFS beneath, and the shim's own state.
struct ShimBelow {
  sqlite3_vfs* vfs = nullptr;
  void* owner = nullptr;
};

// The VFS beneath a shim filled by FillShimVfs, and the shim's own state.
inline sqlite3_vfs* BelowVfs(sqlite3_vfs* shim) noexcept {
  return static_cast<ShimBelow*>(shim->pAppData)->vfs;
}
inline void* ShimOwner(sqlite3_vfs* shim) noexcept {
  return static_cast<ShimBelow*>(shim->pAppData)->owner;
}

// Fills `vfs` as a version-2 shim named `name` over `below->vfs`, opening its files with `open`, each file
// taking `file_bytes` of its own before the file beneath. `name` and `below` must outlive the registration.
// Never throws.
void FillShimVfs(sqlite3_vfs& vfs, ShimBelow& below, const char* name, int file_bytes,
                 int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*)) noexcept;

// The shared-memory methods of the file `below`; an error (or nothing) where it has none.
int ShmMapBelow(sqlite3_file* below, int region, int size, int extend, void volatile** memory);
int ShmLockBelow(sqlite3_file* below, int offset, int count, int flags);
void ShmBarrierBelow(sqlite3_file* below);
int ShmUnmapBelow(sqlite3_file* below, int remove);

}  // namespace collegamenti::engine
