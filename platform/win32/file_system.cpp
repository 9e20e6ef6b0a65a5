// The file system on Windows: PortableFileSystem with the steps that need the runtime's own calls (an
// exclusive create with _wopen) and the primitives of win32/files.cpp.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/file_system.h"
#include "platform/files.h"

namespace collegamenti::platform {
namespace {

class Win32FileSystem final : public PortableFileSystem {
 public:
  std::string Stamp(const std::string& path) noexcept override { return FileStamp(path); }
  bool SameFile(const std::string& first, const std::string& second) noexcept override {
    return platform::SameFile(first, second);
  }

  int CreateExclusive(const std::string& path) noexcept override {
    try {
      const std::filesystem::path file = PathFromUtf8(path);
      const int created =
          _wopen(file.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
      if (created < 0) {
        return errno;
      }
      return _close(created) == 0 ? 0 : errno;
    } catch (...) {
      return ENOMEM;
    }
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

  // Windows keeps one read-only attribute and no owner to give: the attribute is what is copied.
  bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept override {
    try {
      std::error_code error;
      const std::filesystem::file_status status = std::filesystem::status(PathFromUtf8(model), error);
      if (error) {
        return false;
      }
      std::filesystem::permissions(PathFromUtf8(target), status.permissions() & std::filesystem::perms::all,
                                   std::filesystem::perm_options::replace, error);
      return !error;
    } catch (...) {
      return false;
    }
  }
};

}  // namespace

FileSystem& SystemFileSystem() noexcept {
  static Win32FileSystem system;
  return system;
}

}  // namespace collegamenti::platform
