// One upkeep run per database file, and no attach while it runs: a lock, held across processes and users,
// that COMPATTA and RIPARA take exclusively on the file they work on, and an attach takes shared on the
// management database, each for its whole length. Attaches do not exclude each other (SQLite's own locks
// keep their writes apart); a compaction or a repair excludes everyone. The lock dies with the process that
// holds it, so a run that was killed blocks nobody.
//
// The lock lives in a small empty file beside the database, never on the database itself: compaction
// and repair put a new file in the database's place, and SQLite's own locks on it must stay as they are.
// The lock file's permission bits follow the database's, so that every user who may write the database
// may take its lock. It fails closed: a lock path that holds something this run cannot open and lock
// (another user's file it may not open, a file with content, a folder, a symbolic link, a device, a pipe)
// is Unusable, and the caller refuses the run; only a folder in which no file can be made at all leaves
// the lock Unavailable (nothing could be put in the database's place there either).
// POSIX implementation in posix/run_lock.cpp (flock on the lock file), Windows in win32/run_lock.cpp (the
// file's sharing mode); what both share in run_lock.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace collegamenti::platform {

// The lock file of a database is the real file's path (every symbolic link followed, also one that leads
// to a file missing at this instant) with this suffix; for a name too long to take it, the name's
// beginning, "~" and a digest of the whole name, then the suffix. No other file that the program or SQLite
// makes beside a database ends this way.
inline constexpr const char* kRunLockSuffix = ".collegamenti-lock";

// The path of the lock file of `database`. Throws only std::bad_alloc.
std::string RunLockPathOf(const std::string& database);

// Who takes the lock: an attach shares it with other attaches; a compaction or a repair holds it alone.
enum class RunLockUse { Attach, Upkeep };

class RunLock {
 public:
  enum class State {
    Held,           // this process holds the lock until the owner is destroyed
    HeldElsewhere,  // another run (of this process or another) holds it: nothing was changed
    Unavailable,    // no lock file can be made (a folder nobody may write, or none at all): nobody holds
                    // anything, and nothing can be put in the database's place
    Unusable,       // something at the lock path cannot be opened or locked (Trouble says what): the run
                    // must not go on, since another run may be at work unseen
  };

  // Tries once, without waiting, to take the lock of `database` (as named; links are followed here).
  // Never throws.
  static RunLock TryTake(const std::string& database, RunLockUse use = RunLockUse::Upkeep) noexcept;

  // Takes the lock of `database`, waiting while another run holds it in a way that will end soon: an
  // attach waits for a compaction or a repair, and a compaction or a repair for attaches, within the wait
  // of one lock and the run's lock-wait budget (lock_wait.h). A compaction or a repair that finds another
  // compaction or repair at work does not wait: HeldElsewhere at once. Never throws.
  static RunLock Take(const std::string& database, RunLockUse use) noexcept;

  RunLock() noexcept = default;
  ~RunLock();
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  State Outcome() const noexcept { return state_; }
  // The lock file's path (empty only when it could not be worked out).
  const std::string& Path() const noexcept { return path_; }
  // With HeldElsewhere: true when a compaction or a repair holds the lock, false when attaches do.
  bool HeldByUpkeep() const noexcept { return held_by_upkeep_; }
  // With Unusable: what is wrong with the lock path, as a sentence in Italian that names it (a sentence
  // that names no path where the path itself could not be worked out). Throws only std::bad_alloc.
  std::string Trouble() const {
    return trouble_.empty() ? "Il file di blocco del database non può essere usato." : trouble_;
  }

 private:
  void Release() noexcept;
  // Makes this Unusable, with `why` after the lock path's name (e.g. "è una cartella").
  void Refuse(const char* why) noexcept;

  State state_ = State::Unavailable;
  RunLockUse use_ = RunLockUse::Upkeep;
  bool held_by_upkeep_ = false;
  std::string path_;
  std::string trouble_;
  // The open lock file: a file descriptor on POSIX, a HANDLE on Windows.
  std::intptr_t handle_ = -1;
};

}  // namespace collegamenti::platform
