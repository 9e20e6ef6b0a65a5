// One upkeep run per database file, and no attach while it runs: a lock, held across processes and users,
// that COMPATTA and RIPARA take exclusively on the file they work on, and an attach takes shared on the
// management database, each for its whole length. Attaches do not exclude each other (SQLite's own locks
// keep their writes apart); a compaction or a repair excludes everyone. The lock dies with the process that
// holds it, so a run that was killed blocks nobody.
//
// The lock is on the database file itself, not on a name: every hard link, every symbolic link and (on
// Windows) every spelling of the name (short or long form, any case) reaches one file, and so one lock. It
// is a byte-range lock on one byte far past any data (kRunLockOffset), which neither SQLite's locks (its
// lock-byte page at 1 GiB and the 510 bytes after it) nor any read or write ever touches, held through a
// descriptor (a handle on Windows) of the run's own: SQLite's descriptors of the same file never meet it.
// Compaction and repair write their result back into the database's own file, so the file locked at the
// start is the file worked on to the end. Nothing is made beside the database.
//
// A path that leads to no regular file that this run may open (missing, a folder, a device, a pipe, a file
// this user may not read) has nothing to lock: the lock is Unavailable and the run goes on, to fail on the
// file itself as it would have anyway. A file whose lock call fails for another reason than a holder (a
// volume without byte-range locks) is Unusable: a compaction or a repair refuses then, an attach goes on.
// POSIX implementation in posix/run_lock.cpp (an open-file-description lock, or flock where there is none),
// Windows in win32/run_lock.cpp (LockFileEx); the wait and the owner's moves, shared, in run_lock.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace collegamenti::platform {

// The byte that the run lock locks: 2^62 (4 EiB), past the end of any database (SQLite's files stop far
// short of it, so it is never data), far from SQLite's lock bytes, and within the offsets that every
// system's byte-range locks take.
inline constexpr std::uint64_t kRunLockOffset = std::uint64_t{1} << 62;

// Who takes the lock: an attach shares it with other attaches; a compaction or a repair holds it alone.
enum class RunLockUse { Attach, Upkeep };

class RunLock {
 public:
  enum class State {
    Held,           // this process holds the lock until the owner is destroyed
    HeldElsewhere,  // another run (of this process or another) holds it: nothing was changed
    Unavailable,    // nothing to lock: no regular file this run may open is at the path; nobody's run can
                    // work on the file through it either
    Unusable,       // the file opened but cannot be locked (Trouble says why): a compaction or a repair
                    // must not go on, since another one may be at work unseen; an attach goes on
  };

  // Tries once, without waiting, to take the lock of `database` (as named; links are followed here). A
  // compaction or a repair that may only read the file takes it shared, as an attach does: it cannot write
  // the file, so it needs only to meet a run that does. Never throws.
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
  // With HeldElsewhere: true when a compaction or a repair holds the lock, false when attaches do.
  bool HeldByUpkeep() const noexcept { return held_by_upkeep_; }
  // With Unusable: why the lock could not be taken, as a sentence in Italian that names the database.
  // Throws only std::bad_alloc.
  std::string Trouble() const {
    return trouble_.empty() ? "Il database non può essere bloccato su questo volume." : trouble_;
  }

 private:
  void Release() noexcept;
  // Makes this Unusable: `database` cannot be locked, for the system error `error` (errno or GetLastError).
  void Refuse(const std::string& database, unsigned long error) noexcept;

  State state_ = State::Unavailable;
  bool held_by_upkeep_ = false;
  std::string trouble_;
  // The database opened for the lock: a file descriptor on POSIX, a HANDLE on Windows; closed (and so the
  // lock let go) only by Release.
  std::intptr_t handle_ = -1;
};

}  // namespace collegamenti::platform
