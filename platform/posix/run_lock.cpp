// RunLock on POSIX: a flock on `<database>.collegamenti-lock`, exclusive for a compaction or a repair and
// shared for an attach, taken without waiting (run_lock.cpp waits).
//
// The lock file is made with the database's read and write bits (and its group, where this process may
// give it), set with fchmod so that the umask takes none away: whoever may write the database may take its
// lock. Something already at the lock path is looked at before it is trusted (lstat: a regular empty file,
// no link, folder, device or pipe), opened without following a link or waiting on a device, and looked at
// again once open (fstat: the same file, still empty). Anything else is Unusable: never locked, never
// truncated, never removed.
//
// The holder that lets go removes the file while it still holds the lock alone (a compaction or a repair
// always does; an attach when it can turn its shared lock into an exclusive one, that is when no other
// attach holds it), so that nothing is left behind. A taker that opened the file just before the removal
// would then hold a lock on a file nobody else can find, so after locking it checks that the path still
// names the very file it locked, and starts again if not. A run that is killed loses its flock with its
// last descriptor; the empty file it leaves is taken over by the next run, whoever made it, as long as
// that run may open it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/run_lock.h"

namespace collegamenti::platform {
namespace {

// How often a taker starts again after the file it met changed under it (unlinked by the run before it,
// made meanwhile by another, or not yet given its permission bits by its maker).
constexpr int kAttempts = 20;
constexpr useconds_t kPauseMicroseconds = 2000;

// The permission bits and group of a new lock file: the database's read and write bits (its owner always
// may), and its group, so that every user who may write the database may open the lock file.
struct LockFileOwnership {
  mode_t mode = S_IRUSR | S_IWUSR;
  gid_t group = static_cast<gid_t>(-1);  // unchanged
};

LockFileOwnership OwnershipFor(const std::string& database) {
  LockFileOwnership ownership;
  struct stat file {};
  if (::stat(database.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
    const mode_t read_write = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    ownership.mode |= file.st_mode & read_write;
    ownership.group = file.st_gid;
  }
  return ownership;
}

bool SameFile(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int LockRetryingInterrupts(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Whether a path can be examined at all: false only when the folder itself is missing or cannot be looked
// into, so that neither the database nor any file beside it can be reached.
bool FolderOutOfReach(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES;
}

}  // namespace

RunLock RunLock::TryTake(const std::string& database, RunLockUse use) noexcept {
  RunLock lock;
  lock.use_ = use;
  try {
    lock.path_ = RunLockPathOf(database);
  } catch (...) {
    lock.state_ = State::Unusable;
    return lock;
  }
  const LockFileOwnership ownership = OwnershipFor(database);
  const int mode = use == RunLockUse::Upkeep ? LOCK_EX : LOCK_SH;
  const char* last_trouble = "cambia di continuo e non può essere bloccato";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat seen {};
    bool created = false;
    int fd = -1;
    if (::lstat(lock.path_.c_str(), &seen) != 0) {
      const int look_error = errno;
      if (look_error == EINTR) {
        continue;
      }
      if (look_error != ENOENT) {
        if (FolderOutOfReach(look_error)) {
          return lock;  // Unavailable: the database beside it cannot be reached either
        }
        lock.Refuse(look_error == ENAMETOOLONG ? "ha un nome troppo lungo" : "non può essere esaminato");
        return lock;
      }
      fd = ::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownership.mode);
      if (fd < 0) {
        const int make_error = errno;
        if (make_error == EEXIST || make_error == EINTR) {
          continue;  // made meanwhile by another run: looked at again
        }
        if (make_error == EACCES || make_error == EPERM || make_error == EROFS ||
            FolderOutOfReach(make_error)) {
          return lock;  // Unavailable: no file can be made in this folder
        }
        lock.Refuse(make_error == ENAMETOOLONG ? "ha un nome troppo lungo" : "non può essere creato");
        return lock;
      }
      created = true;
      // The umask may have taken bits away; the group follows the database where this process belongs to
      // it. A failure leaves a file that other users may be refused, never one that lets anyone through.
      (void)::fchmod(fd, ownership.mode);
      if (ownership.group != static_cast<gid_t>(-1)) {
        (void)::fchown(fd, static_cast<uid_t>(-1), ownership.group);
      }
    } else {
      if (S_ISLNK(seen.st_mode)) {
        lock.Refuse("è un collegamento simbolico");
        return lock;
      }
      if (S_ISDIR(seen.st_mode)) {
        lock.Refuse("è una cartella");
        return lock;
      }
      if (!S_ISREG(seen.st_mode)) {
        lock.Refuse("non è un file ordinario (è un dispositivo, una pipe o un socket)");
        return lock;
      }
      if (seen.st_size != 0) {
        lock.Refuse("non è vuoto, quindi non è un file di blocco di questo programma");
        return lock;
      }
      fd = ::open(lock.path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == EACCES) {
        // A lock needs only a descriptor; a file that may only be read still locks (on local volumes).
        fd = ::open(lock.path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      }
      if (fd < 0) {
        const int open_error = errno;
        if (open_error == ENOENT || open_error == ELOOP || open_error == EINTR) {
          continue;  // removed or replaced meanwhile: looked at again
        }
        if (open_error == EACCES || open_error == EPERM) {
          // Another user's file that this one may not open: perhaps one just made, which its maker is
          // about to open to everyone who may write the database; otherwise it stays refused.
          last_trouble = "esiste ma questo utente non può aprirlo (mancano le autorizzazioni)";
          ::usleep(kPauseMicroseconds);
          continue;
        }
        lock.Refuse("esiste ma non può essere aperto");
        return lock;
      }
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size != 0 ||
        (!created && !SameFile(opened, seen))) {
      ::close(fd);  // replaced between the look and the open: looked at again
      continue;
    }
    if (LockRetryingInterrupts(fd, mode | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        lock.state_ = State::HeldElsewhere;
        // A compaction or a repair holds it alone; attaches let another attach in.
        lock.held_by_upkeep_ =
            use == RunLockUse::Attach || LockRetryingInterrupts(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        return lock;
      }
      if (created) {
        ::unlink(lock.path_.c_str());
      }
      ::close(fd);
      lock.Refuse("non può essere bloccato su questo volume");
      return lock;
    }
    struct stat named {};
    if (::lstat(lock.path_.c_str(), &named) == 0 && SameFile(named, opened)) {
      lock.handle_ = fd;
      lock.state_ = State::Held;
      return lock;
    }
    ::close(fd);  // unlinked by the holder before us, or replaced: take the file that is there now
  }
  lock.Refuse(last_trouble);
  return lock;
}

void RunLock::Release() noexcept {
  if (state_ == State::Held && handle_ >= 0) {
    const int fd = static_cast<int>(handle_);
    // Removed only while held alone (an attach first turns its lock into an exclusive one, which fails
    // while another attach holds it: the last one out removes the file), and only when the name still
    // leads to the file locked. Whoever opens the name afterwards gets a new file.
    const bool alone = use_ == RunLockUse::Upkeep || LockRetryingInterrupts(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat opened {};
    struct stat named {};
    if (alone && ::fstat(fd, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        SameFile(opened, named)) {
      ::unlink(path_.c_str());
    }
    ::close(fd);
  }
  handle_ = -1;
  state_ = State::Unavailable;
}

}  // namespace collegamenti::platform
