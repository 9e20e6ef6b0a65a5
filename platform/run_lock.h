// One upkeep run per database file: a lock, held across processes, that COMPATTA and RIPARA take on the
// file they work on and keep for their whole length. It dies with the process that holds it, so a run that
// was killed blocks nobody, and it leaves no file behind once let go.
//
// The lock lives in a small empty file beside the database, never on the database itself: compaction
// deletes and recreates the database, and SQLite's own locks on it must stay as they are.
// POSIX implementation in posix/run_lock.cpp (flock on the lock file, which the holder unlinks while it
// still holds it), Windows in win32/run_lock.cpp (the file opened with no sharing and deleted on close).
#pragma once

#include <cstdint>
#include <string>

namespace collegamenti::platform {

// The lock file of a database is the real file's path (every symbolic link followed, also one that leads
// to a file missing at this instant) with this suffix. No other file that the program or SQLite makes
// beside a database ends this way.
inline constexpr const char* kRunLockSuffix = ".collegamenti-lock";

// The path of the lock file of `database`. Throws only std::bad_alloc.
std::string RunLockPathOf(const std::string& database);

class RunLock {
 public:
  enum class State {
    Held,           // this process holds the lock until the owner is destroyed
    HeldElsewhere,  // another run (of this process or another) holds it: nothing was changed
    Unavailable,    // the lock file cannot be made (a read-only folder, say): nobody holds anything
  };

  // Tries once, without waiting, to take the lock of `database` (as named; links are followed here).
  // Never throws.
  static RunLock TryTake(const std::string& database) noexcept;

  RunLock() noexcept = default;
  ~RunLock();
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  State Outcome() const noexcept { return state_; }

 private:
  void Release() noexcept;

  State state_ = State::Unavailable;
  std::string path_;
  // The open lock file: a file descriptor on POSIX, a HANDLE on Windows.
  std::intptr_t handle_ = -1;
};

}  // namespace collegamenti::platform
