// The file system of the operating system the program runs on: PortableFileSystem with the primitive steps
// and questions that need the system's own calls, which file_primitives.h declares once for every system
// (posix/files.cpp, where every errno gets its number; win32/files.cpp, where every GetLastError code does).
#include "platform/file_primitives.h"
#include "platform/file_system.h"

namespace collegamenti::platform {
namespace {

class OperatingSystemFileSystem final : public PortableFileSystem {
 public:
  bool RefusesWrites(const std::string& path) noexcept override { return primitives::RefusesWrites(path); }
  std::string Stamp(const std::string& path) noexcept override { return primitives::FileStamp(path); }
  bool SameFile(const std::string& first, const std::string& second) noexcept override {
    return primitives::SameFile(first, second);
  }
  std::string LinkTarget(const std::string& path) noexcept override { return primitives::LinkTarget(path); }
  std::string DatabaseLayerPath(const std::string& path) noexcept override {
    return primitives::DatabaseLayerPath(path);
  }

  void CreateExclusive(const std::string& path) override { primitives::CreateExclusive(path); }
  std::string CreateStaged(const std::string& beside) override { return primitives::CreateStaged(beside); }
  void CopyContents(const std::string& source, const std::string& target) override {
    primitives::CopyContents(source, target);
  }
  void RemoveEntry(const std::string& path) override { primitives::RemoveEntry(path); }
  void Rename(const std::string& from, const std::string& to) override { primitives::Rename(from, to); }
  void Link(const std::string& existing, const std::string& new_name) override {
    primitives::Link(existing, new_name);
  }
  void SyncFile(const std::string& path) override { primitives::SyncFile(path); }
  void SyncFolderOf(const std::string& path) override { primitives::SyncFolderOf(path); }
  bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept override {
    return primitives::CopyModeAndOwner(model, target);
  }
};

}  // namespace

FileSystem& SystemFileSystem() noexcept {
  static OperatingSystemFileSystem system;
  return system;
}

}  // namespace collegamenti::platform
