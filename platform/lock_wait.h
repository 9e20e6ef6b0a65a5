// How long the program waits for a lock held by another process or run: a database lock of SQLite's, or
// the run lock of an upkeep or an attach. One wait lasts at most kLockWaitMilliseconds; all the waits of one
// run share one budget of kLockWaitBudgetMilliseconds, so that a lock held for minutes costs a run of many
// steps the whole budget once, not one wait per step. Once the budget is spent, a lock fails at once.
//
// The budget is one counter of the process, safe to spend from any thread. Nothing here throws.
#pragma once

namespace collegamenti::platform {

inline constexpr int kLockWaitMilliseconds = 4000;
inline constexpr int kLockWaitBudgetMilliseconds = 30000;

// Gives the run its whole budget again (called when the engine starts).
void RenewLockWaitBudget() noexcept;

// One pause of a wait for a lock that has already been found taken `calls` times in this wait (0 for the
// first time): sleeps a little longer each time and returns true, or returns false without sleeping once
// this wait has lasted kLockWaitMilliseconds, the run's budget has no room for the pause, or a stop has
// been requested (base/stop_request.h).
bool PauseForLock(int calls) noexcept;

}  // namespace collegamenti::platform
