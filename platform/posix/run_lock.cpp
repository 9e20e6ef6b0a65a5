// RunLock on POSIX: an exclusive flock on `<database>.collegamenti-lock`, taken without waiting.
//
// The holder unlinks the file while it still holds the lock, so that nothing is left behind; a taker that
// opened the file just before the unlink would then hold a lock on a file nobody else can find, so after
// locking it checks that the path still names the very file it locked, and starts again if not. A run that
// is killed loses its flock with its last descriptor; the empty file it leaves is taken over by the next run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/run_lock.h"

namespace collegamenti::platform {
namespace {

// How often a taker starts again after the file it locked was unlinked by the run before it.
constexpr int kAttempts = 20;

}  // namespace

RunLock RunLock::TryTake(const std::string& database) noexcept {
  RunLock lock;
  try {
    lock.path_ = RunLockPathOf(database);
  } catch (...) {
    return lock;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lock;  // Unavailable
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size != 0) {
      // Not a lock file of ours: never locked, never removed.
      ::close(fd);
      return lock;
    }
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        lock.state_ = State::HeldElsewhere;
      }
      return lock;
    }
    struct stat named {};
    if (::lstat(lock.path_.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      lock.handle_ = fd;
      lock.state_ = State::Held;
      return lock;
    }
    ::close(fd);  // unlinked by the holder before us, or replaced: take the file that is there now
  }
  return lock;
}

void RunLock::Release() noexcept {
  if (state_ == State::Held && handle_ >= 0) {
    // Unlinked first, while still locked: whoever opens the name afterwards gets a new file.
    ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
  }
  handle_ = -1;
  state_ = State::Unavailable;
}

}  // namespace collegamenti::platform
