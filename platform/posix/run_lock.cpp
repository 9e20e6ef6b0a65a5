// RunLock on POSIX: a lock on byte kRunLockOffset of the database file itself, through a descriptor of the
// run's own, exclusive for a compaction or a repair and shared for an attach, taken without waiting
// (run_lock.cpp waits).
//
// On Linux it is an open-file-description lock (F_OFD_SETLK): it belongs to the descriptor's open file,
// not to the process, so that SQLite, which opens and closes descriptors of the same file all the time,
// never lets it go by closing one of its own (a classic fcntl lock would go with the first such close),
// and two runs in one process exclude each other as two processes do. It is a record lock like SQLite's,
// so it works wherever SQLite's do (NFS included), on a byte none of theirs covers. Where there is no such
// lock (BSD, macOS) it is a classic record lock on the same byte: it never meets SQLite's locks, but the
// first close of another descriptor of the file in this process (SQLite's own) lets it go, so there it
// keeps two runs apart only until then, and SQLite's own locks do the rest. A flock would last, but where a
// system's flock meets record locks (FreeBSD documents that it does) it would keep SQLite's locks, every
// program's, out of the whole file. Only Linux and Windows are built and tested.
//
// A compaction or a repair opens the file for reading and writing, which an exclusive record lock needs;
// one that may only read it takes the lock shared, as an attach does (it cannot change the file, and still
// meets a run that does). Nothing is ever created: only a path that stat shows to be a regular file is
// opened (without waiting on a device or a pipe swapped in meanwhile, which fstat then turns away).
//
// Closing any descriptor of a file drops every classic record lock this process holds on it, SQLite's
// included: the owner closes its descriptor only when it is destroyed, and callers hold it around the
// whole run, so that it goes after the run's SQLite connections. A process that ends in any way, killed
// included, closes its descriptors and so lets its lock go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/run_lock.h"

namespace collegamenti::platform {
namespace {

// What LockByte returns when another holder keeps the lock from being taken.
constexpr int kHeldElsewhere = -1;

int OpenRetryingInterrupts(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

static_assert(sizeof(off_t) >= 8, "the run lock's byte needs 64-bit file offsets");

// Open-file-description locks where the system has them; classic record locks elsewhere.
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kGetLock = F_OFD_GETLK;
#else
constexpr int kSetLock = F_SETLK;
constexpr int kGetLock = F_GETLK;
#endif

struct flock RunLockByte(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(kRunLockOffset);
  range.l_len = 1;
  range.l_pid = 0;  // an open-file-description lock asks for 0 here
  return range;
}

// Takes the lock, exclusive or shared: 0, kHeldElsewhere, or the errno of another failure.
int LockByte(int fd, bool exclusive) {
  struct flock range = RunLockByte(exclusive ? F_WRLCK : F_RDLCK);
  while (::fcntl(fd, kSetLock, &range) != 0) {
    if (errno != EINTR) {
      return errno == EAGAIN || errno == EACCES ? kHeldElsewhere : errno;
    }
  }
  return 0;
}

// With the lock held elsewhere: true when the holder holds it exclusively (a shared lock would be refused),
// and when that cannot be told.
bool HeldExclusively(int fd) {
  struct flock range = RunLockByte(F_RDLCK);
  return ::fcntl(fd, kGetLock, &range) != 0 || range.l_type != F_UNLCK;
}

}  // namespace

RunLock RunLock::TryTake(const std::string& database, RunLockUse use) noexcept {
  RunLock lock;
  struct stat named {};
  if (::stat(database.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
    return lock;  // Unavailable: no file to lock
  }
  int fd = -1;
  bool writable = false;
  if (use == RunLockUse::Upkeep) {
    fd = OpenRetryingInterrupts(database, O_RDWR);
    writable = fd >= 0;
  }
  if (fd < 0) {
    fd = OpenRetryingInterrupts(database, O_RDONLY);
  }
  if (fd < 0) {
    return lock;  // Unavailable: a file this user may not open, or gone meanwhile
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return lock;  // Unavailable: replaced meanwhile by something that is no file
  }
  const bool exclusive = use == RunLockUse::Upkeep && writable;
  const int error = LockByte(fd, exclusive);
  if (error == 0) {
    lock.handle_ = fd;
    lock.state_ = State::Held;
    return lock;
  }
  if (error == kHeldElsewhere) {
    lock.state_ = State::HeldElsewhere;
    // A shared lock is refused only by an exclusive holder; an exclusive one by either kind.
    lock.held_by_upkeep_ = !exclusive || HeldExclusively(fd);
  } else {
    lock.Refuse(database, static_cast<unsigned long>(error));
  }
  ::close(fd);
  return lock;
}

void RunLock::Release() noexcept {
  if (state_ == State::Held && handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
  handle_ = -1;
  state_ = State::Unavailable;
}

}  // namespace collegamenti::platform
