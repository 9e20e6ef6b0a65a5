// The POSIX primitives of platform/file_primitives.h: the errno map, unlink, rename, link, an exclusive
// create, a copy of a file's bytes (copy_file_range where the kernel has it, read/write otherwise), fsync of
// a file and of a folder, and file identity by device and inode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error_state.h"
#include "platform/file_primitives.h"
#include "platform/text.h"

namespace collegamenti::platform::primitives {
namespace {

// The folder that holds `path`, as text: "." for a bare name.
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A file descriptor owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }

  // Closes now and reports the error a close can carry (a delayed write failure). Returns 0 or errno.
  int Close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `size` bytes, retrying short writes. Returns 0 or errno.
int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Copies the rest of `in` to `out` from their current offsets. Returns 0, or the errno of the failure and
// whether it was the reading side (`reading`).
int CopyDescriptors(int in, int out, bool& reading) {
  reading = false;
#ifdef __linux__
  // The kernel copies without a round trip through user space, and shares blocks where the file system can.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (copied > 0) {
      continue;
    }
    if (copied == 0) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == ETXTBSY) {
      break;  // not supported here: fall back to reading and writing, from where the offsets stand
    }
    return errno;
  }
#endif
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) {
      return 0;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      reading = true;
      return errno;
    }
    if (const int error = WriteAll(out, buffer.data(), static_cast<std::size_t>(got)); error != 0) {
      return error;
    }
  }
}

// fsync that treats "this kind of file cannot be synced" as nothing to do.
int SyncDescriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) {
      return 0;
    }
    return errno;
  }
  return 0;
}

}  // namespace

Failure SystemFailure(int error, const std::string& path, const std::string& detail) {
  const std::string tail = detail.empty() ? std::string() : " " + detail;
  switch (error) {
    case ENOENT:
      if (!path.empty() && !IsFolder(FolderOf(path))) {
        return {kPathNotFound, "Percorso non trovato: " + Quoted(path) + "." + tail};
      }
      return {kFileNotFound, "File non trovato: " + Quoted(path) + "." + tail};
    case ENOTDIR:
      return {kPathNotFound, "Percorso non trovato: " + Quoted(path) + "." + tail};
    case EEXIST:
      return {kFileAlreadyExists, "Il file esiste già: " + Quoted(path) + "." + tail};
    case EACCES:
    case EPERM:
    case EROFS:
      if (IsFolder(path)) {
        return {kPathFileAccessError,
                "Errore di accesso al percorso o al file: " + Quoted(path) + " è una cartella." + tail};
      }
      return {kPermissionDenied, "Autorizzazione negata: " + Quoted(path) + "." + tail};
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return {kDiskFull, "Disco pieno: " + Quoted(path) + "." + tail};
    case EISDIR:
      return {kPathFileAccessError,
              "Errore di accesso al percorso o al file: " + Quoted(path) + " è una cartella." + tail};
    default:
      return {kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(path) +
                                        " (errore di sistema " + std::to_string(error) + ")." + tail};
  }
}

int LastError() noexcept {
  return errno;
}

void CreateExclusive(const std::string& path) {
  Descriptor created(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
  if (!created.Valid()) {
    throw SystemFailure(errno, path);
  }
  if (const int error = created.Close(); error != 0) {
    throw SystemFailure(error, path);
  }
}

std::string CreateStaged(const std::string& beside) {
  const std::string folder = FolderOf(beside);
  std::string staged = (folder == "/" ? std::string() : folder) + "/.cXXXXXX";
  Descriptor created(::mkostemp(staged.data(), O_CLOEXEC));
  if (!created.Valid()) {
    throw SystemFailure(errno, beside);
  }
  if (const int error = created.Close(); error != 0) {
    ::unlink(staged.c_str());
    throw SystemFailure(error, beside);
  }
  return staged;
}

void CopyContents(const std::string& source, const std::string& target) {
  // O_NONBLOCK keeps a FIFO from hanging the open; it is refused just below.
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.Valid()) {
    throw SystemFailure(errno, source);
  }
  struct stat status {};
  if (::fstat(in.Get(), &status) != 0) {
    throw SystemFailure(errno, source);
  }
  if (S_ISDIR(status.st_mode)) {
    throw SystemFailure(EISDIR, source);
  }
  if (!S_ISREG(status.st_mode)) {
    throw Failure(kPathFileAccessError,
                  "Errore di accesso al percorso o al file: " + Quoted(source) + " non è un file ordinario.");
  }
  ::fcntl(in.Get(), F_SETFL, ::fcntl(in.Get(), F_GETFL) & ~O_NONBLOCK);
  Descriptor out(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!out.Valid()) {
    throw SystemFailure(errno, target);
  }
  // The source's permission bits (not its set-id bits), and its owner where this process may give it.
  if (::fchmod(out.Get(), status.st_mode & 0777) != 0) {
    throw SystemFailure(errno, target);
  }
  if (::fchown(out.Get(), status.st_uid, status.st_gid) != 0) {
    // Only a privileged process may give a file away; the copy then belongs to whoever made it.
  }
  bool reading = false;
  if (const int error = CopyDescriptors(in.Get(), out.Get(), reading); error != 0) {
    throw SystemFailure(error, reading ? source : target);
  }
  if (const int error = out.Close(); error != 0) {
    throw SystemFailure(error, target);
  }
}

bool RefusesWrites(const std::string& path) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
    return false;
  }
  // No write bit at all, which the superuser's own access check would pass, or no right to write.
  const bool no_write_bit = S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0;
  return no_write_bit ||
         (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS));
}

void RemoveEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    throw SystemFailure(errno, path);
  }
}

void Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw SystemFailure(errno, from, "Impossibile rinominarlo in " + Quoted(to) + ".");
  }
}

void Link(const std::string& existing, const std::string& new_name) {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    throw SystemFailure(errno, existing, "Impossibile dargli il secondo nome " + Quoted(new_name) + ".");
  }
}

void SyncFile(const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.Valid()) {
    throw SystemFailure(errno, path);
  }
  if (const int error = SyncDescriptor(file.Get()); error != 0) {
    throw SystemFailure(error, path);
  }
}

void SyncFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  Descriptor handle(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!handle.Valid()) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      throw Failure(kPathNotFound, "Percorso non trovato: " + Quoted(folder) + ".");
    }
    throw Failure(kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(folder) +
                                            " (errore di sistema " + std::to_string(error) + ").");
  }
  if (const int error = SyncDescriptor(handle.Get()); error != 0) {
    throw Failure(kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(folder) +
                                            " (errore di sistema " + std::to_string(error) + ").");
  }
}

bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept {
  struct stat status {};
  if (::stat(model.c_str(), &status) != 0 || ::chmod(target.c_str(), status.st_mode & 0777) != 0) {
    return false;
  }
  if (::chown(target.c_str(), status.st_uid, status.st_gid) != 0) {
    // Only a privileged process may give a file away; the new file then stays with whoever made it.
  }
  return true;
}

std::string FileStamp(const std::string& path) noexcept {
  try {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      return {};
    }
#ifdef __APPLE__
    const struct timespec written = status.st_mtimespec;
    const struct timespec changed = status.st_ctimespec;
#else
    const struct timespec written = status.st_mtim;
    const struct timespec changed = status.st_ctim;
#endif
    return std::to_string(status.st_dev) + "/" + std::to_string(status.st_ino) + "/" +
           std::to_string(status.st_size) + "/" + std::to_string(written.tv_sec) + "." +
           std::to_string(written.tv_nsec) + "/" + std::to_string(changed.tv_sec) + "." +
           std::to_string(changed.tv_nsec);
  } catch (...) {
    return {};
  }
}

bool SameFile(const std::string& first, const std::string& second) noexcept {
  struct stat a {};
  struct stat b {};
  if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0) {
    return false;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string DatabaseLayerPath(const std::string& path) noexcept {
  // Every POSIX system opens a path of any length it can name.
  return path;
}

std::string LinkTarget(const std::string& path) noexcept {
  try {
    std::error_code error;
    const std::filesystem::path file = PathFromUtf8(path);
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) {
      return path;
    }
    const std::filesystem::path target = std::filesystem::canonical(file, error);
    if (error) {
      return path;
    }
    return Utf8FromPath(target);
  } catch (...) {  // only an allocation can fail here
    return path;
  }
}

std::string LinksFollowed(const std::string& path) {
  constexpr int kMostLinks = 40;
  std::filesystem::path file = PathFromUtf8(path);
  std::error_code error;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) {
      break;
    }
    const std::filesystem::path target = std::filesystem::read_symlink(file, error);
    if (error) {
      break;
    }
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  return Utf8FromPath(file);
}

}  // namespace collegamenti::platform::primitives
