// The file system on POSIX systems: PortableFileSystem with the steps that need the system's own calls
// (an exclusive create with open, the owner given with chown) and the primitives of posix/files.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/files.h"

namespace collegamenti::platform {
namespace {

class PosixFileSystem final : public PortableFileSystem {
 public:
  std::string Stamp(const std::string& path) noexcept override { return FileStamp(path); }
  bool SameFile(const std::string& first, const std::string& second) noexcept override {
    return platform::SameFile(first, second);
  }

  int CreateExclusive(const std::string& path) noexcept override {
    const int created = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (created < 0) {
      return errno;
    }
    return ::close(created) == 0 ? 0 : errno;
  }
  void Remove(const std::string& path) override { DeleteOneFile(path); }
  void SyncFile(const std::string& path) override { platform::SyncFile(path); }
  void SyncFolderOf(const std::string& path) override { platform::SyncFolderOf(path); }
  void CopyDurably(const std::string& source, const std::string& destination) override {
    CopyFileDurably(source, destination);
  }
  void LinkOrCopyDurably(const std::string& source, const std::string& destination) override {
    LinkOrCopyFileDurably(source, destination);
  }

  bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept override {
    struct stat status {};
    if (::stat(model.c_str(), &status) != 0 || ::chmod(target.c_str(), status.st_mode & 0777) != 0) {
      return false;
    }
    if (::chown(target.c_str(), status.st_uid, status.st_gid) != 0) {
      // Only a privileged process may give a file away; the new file then stays with whoever made it.
    }
    return true;
  }
};

}  // namespace

FileSystem& SystemFileSystem() noexcept {
  static PosixFileSystem system;
  return system;
}

}  // namespace collegamenti::platform
