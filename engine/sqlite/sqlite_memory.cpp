// The engine's allocator for SQLite: SQLite's default one (the system's), with the bytes it holds counted in
// one atomic number.
#include "engine/sqlite/sqlite_memory.h"

#include <sqlite3.h>

#include <atomic>

namespace collegamenti::engine {
namespace {

// SQLite's default allocator, which does the allocating; set once, before SQLite starts.
sqlite3_mem_methods system_allocator;
std::atomic<bool> installed{false};
// The bytes held by SQLite, as the system allocator sizes them, and the cap on them (0: none). Relaxed
// order is enough: the count is only compared with the cap, and a cap set by one thread is seen by the
// others at their next allocation.
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> cap{0};

// True when a block of `bytes` in place of one of `replaced` bytes (0 for a new block) would take what is
// held past the cap; only counted while there is a cap.
bool PastCap(int bytes, std::int64_t replaced) noexcept {
  const std::int64_t limit = cap.load(std::memory_order_relaxed);
  if (limit <= 0) {
    return false;
  }
  const std::int64_t more = system_allocator.xRoundup(bytes) - replaced;
  return more > 0 && held.load(std::memory_order_relaxed) + more > limit;
}

void* Allocate(int bytes) noexcept {
  // Refused before it is asked of the system: a damaged length field must not reserve gigabytes.
  if (PastCap(bytes, 0)) {
    return nullptr;
  }
  void* block = system_allocator.xMalloc(bytes);
  if (block != nullptr) {
    held.fetch_add(system_allocator.xSize(block), std::memory_order_relaxed);
  }
  return block;
}

void Release(void* block) noexcept {
  if (block != nullptr) {
    held.fetch_sub(system_allocator.xSize(block), std::memory_order_relaxed);
    system_allocator.xFree(block);
  }
}

void* Reallocate(void* block, int bytes) noexcept {
  const std::int64_t before = system_allocator.xSize(block);
  if (PastCap(bytes, before)) {
    return nullptr;  // the block stays as it was, as SQLite expects of a failed reallocation
  }
  void* moved = system_allocator.xRealloc(block, bytes);
  if (moved != nullptr) {
    held.fetch_add(system_allocator.xSize(moved) - before, std::memory_order_relaxed);
  }
  return moved;
}

int SizeOf(void* block) noexcept {
  return system_allocator.xSize(block);
}
int RoundUp(int bytes) noexcept {
  return system_allocator.xRoundup(bytes);
}
int Start(void*) noexcept {
  return system_allocator.xInit(system_allocator.pAppData);
}
void Stop(void*) noexcept {
  system_allocator.xShutdown(system_allocator.pAppData);
}

}  // namespace

bool CountSqliteMemoryWithoutLock() noexcept {
  if (installed.load()) {
    return true;
  }
  sqlite3_mem_methods system{};
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &system) != SQLITE_OK) {
    return false;
  }
  system_allocator = system;
  static sqlite3_mem_methods counted{&Allocate, &Release, &Reallocate, &SizeOf,
                                     &RoundUp,  &Start,   &Stop,       nullptr};
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) != SQLITE_OK) {
    return false;
  }
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  installed.store(true);
  return true;
}

std::int64_t LimitSqliteMemory(std::int64_t limit) noexcept {
  if (!installed.load()) {
    return sqlite3_hard_heap_limit64(limit);
  }
  return limit < 0 ? cap.load() : cap.exchange(limit);
}

}  // namespace collegamenti::engine
