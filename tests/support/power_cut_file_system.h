// The program's file steps on a disk that can lose its power (power_cut_disk.h): a file system for tests
// that forwards every call to the real one and tells the disk what each step changed and which syncs were
// made, so that a cut puts the watched folders back to what was synced. SyncFile and SyncFolderOf are its
// sync points, one each; the compound steps of platform/file_system.h (Remove, CopyDurably,
// LinkOrCopyDurably) run on this file system's own primitives, so each of their syncs is a point of its own
// (Remove: the folder after the delete; CopyDurably: the staged copy's data, then the folder once the copy
// has the destination's name; LinkOrCopyDurably: the linked file, then the folder, or the copy's two).
// Once the power is out every step throws Failure 75 and changes nothing; questions are still answered,
// from the restored folders.
//
// RefuseLinks makes the file system one without hard links (FAT, some network shares): Link fails with 75
// and LinkOrCopyDurably copies, so a test reaches the fallback copy.
#pragma once

#include <string>

#include "platform/file_system.h"
#include "tests/support/power_cut_disk.h"

namespace collegamenti::testing {

class PowerCutFileSystem : public platform::ForwardingFileSystem {
 public:
  explicit PowerCutFileSystem(PowerCutDisk& disk, platform::FileSystem& real = platform::SystemFileSystem())
      : ForwardingFileSystem(real), disk_(disk) {}

  void RefuseLinks(bool refuse) { refuse_links_ = refuse; }

  void CreateExclusive(const std::string& path) override;
  std::string CreateStaged(const std::string& beside) override;
  void CopyContents(const std::string& source, const std::string& target) override;
  void RemoveEntry(const std::string& path) override;
  void RemoveQuietly(const std::string& path) noexcept override;
  void Rename(const std::string& from, const std::string& to) override;
  void Link(const std::string& existing, const std::string& new_name) override;
  void SyncFile(const std::string& path) override;
  void SyncFolderOf(const std::string& path) override;
  void RestrictToOwner(const std::string& path) noexcept override;
  void LetOwnerWrite(const std::string& path) noexcept override;
  bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept override;

 private:
  // Throws the Failure of a disk without power when the power is out.
  void RequirePower(const std::string& path) const;
  // A sync point: throws that Failure when the power is out or goes out now.
  void Sync(const std::string& what, const std::string& path);

  PowerCutDisk& disk_;
  bool refuse_links_ = false;
};

}  // namespace collegamenti::testing
