// The file system on Windows: PortableFileSystem with the primitive steps and questions that need the
// Win32 API (win32/files.cpp, where every GetLastError code gets its number).
#include "platform/file_system.h"
#include "platform/file_primitives.h"

namespace collegamenti::platform {
namespace {

// Adds no state of its own: each override passes its arguments unchanged to primitives, so a
// change in how a step works belongs there.
class Win32FileSystem final : public PortableFileSystem {
 public:
  // The questions are noexcept: an exception leaving a primitive here would end the program
  // through std::terminate, so a failure has to show in the answer.
  bool RefusesWrites(const std::string& path) noexcept override { return primitives::RefusesWrites(path); }
  std::string Stamp(const std::string& path) noexcept override { return primitives::FileStamp(path); }
  bool SameFile(const std::string& first, const std::string& second) noexcept override {
    return primitives::SameFile(first, second);
  }
  std::string LinkTarget(const std::string& path) noexcept override { return primitives::LinkTarget(path); }

  // From here to SyncFolderOf an exception from a primitive passes through to the caller.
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
  // Back to noexcept: the outcome comes only as the bool.
  bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept override {
    return primitives::CopyModeAndOwner(model, target);
  }
};

}  // namespace

FileSystem& SystemFileSystem() noexcept {
  // Built on the first call, even when threads race for it, and shared by later ones; it is
  // destroyed at exit, so callers must not delete it.
  static Win32FileSystem system;
  return system;
}

}  // namespace collegamenti::platform
