// A file system for tests that fails the Nth step on demand: it counts every primitive step (create
// exclusively, create a staged copy, copy a file's bytes, remove, rename, link, sync a file or a folder),
// logs each one with its paths, and makes step N fail as a real disk would, with the chosen number and a
// text naming the path of the call, instead of running it. The compound steps (Remove, CopyDurably,
// LinkOrCopyDurably) run on these primitives, so each of their steps is counted and can fail. Every other
// call goes to the real file system below. Questions (kind, size, stamp, ...) and the steps that ignore
// their own failures are passed through without being counted. Safe to call from the compaction's
// background sync thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace collegamenti::testing {

class FaultyFileSystem : public platform::ForwardingFileSystem {
 public:
  explicit FaultyFileSystem(platform::FileSystem& real = platform::SystemFileSystem())
      : ForwardingFileSystem(real) {}

  // Makes the `step`-th step (1-based) fail with `number` (75 by default: an I/O error); 0 fails none.
  void FailStep(int step, std::int32_t number = 75);
  // Steps made so far, the failed one included.
  int Steps() const;
  // Each step so far as "Name path..." in order, the failed one marked " (fallito)".
  std::vector<std::string> Log() const;

  void CreateExclusive(const std::string& path) override;
  std::string CreateStaged(const std::string& beside) override;
  void CopyContents(const std::string& source, const std::string& target) override;
  void RemoveEntry(const std::string& path) override;
  void Rename(const std::string& from, const std::string& to) override;
  void Link(const std::string& existing, const std::string& new_name) override;
  void SyncFile(const std::string& path) override;
  void SyncFolderOf(const std::string& path) override;

 private:
  // Counts and logs one step, throwing the scheduled Failure when it is the one to fail.
  void Enter(const std::string& name, const std::string& path, const std::string& other = {});

  mutable std::mutex mutex_;
  int fail_step_ = 0;
  std::int32_t fail_number_ = 75;
  int steps_ = 0;
  std::vector<std::string> log_;
};

}  // namespace collegamenti::testing
