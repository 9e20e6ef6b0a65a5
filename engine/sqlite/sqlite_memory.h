// SQLite's memory, counted by the engine without a lock, and capped while a repair runs.
//
// SQLite's own count of the memory it holds takes one process-wide lock around every allocation and
// release. The repair runs SQLite on two threads at once (the recovery reading the damaged file, and the
// thread writing the fresh one), and both allocate all the time: they waited on that one lock for about a
// tenth of the run. The engine's allocator keeps the count in one atomic number instead, and refuses an
// allocation that would take the count past the cap, as SQLite's hard heap limit does (SQLite then fails
// the statement with SQLITE_NOMEM). Internal to the engine.
#pragma once

#include <cstdint>

namespace collegamenti::engine {

// Hands SQLite the engine's allocator (the system's, counted) and turns SQLite's own count off. Must be
// called before SQLite starts; returns false, changing nothing, when SQLite has started already (another
// part of the process used it first): SQLite's own count and limit then stay in use. Never throws.
bool CountSqliteMemoryWithoutLock() noexcept;

// Caps the memory SQLite may hold at `limit` bytes (0: no cap) and returns the cap it replaces; a negative
// `limit` only returns the cap. The cap is the engine's allocator's where it is in use, SQLite's hard heap
// limit otherwise. Never throws.
std::int64_t LimitSqliteMemory(std::int64_t limit) noexcept;

}  // namespace collegamenti::engine
