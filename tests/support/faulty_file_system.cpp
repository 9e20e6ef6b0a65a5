/*
 * Numbers file operations of all kinds in one sequence and makes a chosen one fail, so that a test
 * can break a job at a given point. Each override calls Enter before forwarding, so the failing
 * operation never reaches the target file system. The counter, the log and the chosen step share
 * one mutex, which lets operations come from several threads.
 */
#include "tests/support/faulty_file_system.h"

#include "base/error_state.h"
#include "platform/text.h"

namespace collegamenti::testing {

// The count is not restarted: when Steps() returns 3, FailStep(5) fails the second operation from
// now, and FailStep(2) fails none.
void FaultyFileSystem::FailStep(int step, std::int32_t number) {
  const std::lock_guard<std::mutex> hold(mutex_);
  fail_step_ = step;
  fail_number_ = number;
}

int FaultyFileSystem::Steps() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return steps_;
}

std::vector<std::string> FaultyFileSystem::Log() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

void FaultyFileSystem::Enter(const std::string& name, const std::string& path, const std::string& other) {
  bool fails = false;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    ++steps_;
    // Equality makes a single step fail; later operations, such as a caller's cleanup, go through.
    fails = steps_ == fail_step_;
    log_.push_back(name + " " + path + (other.empty() ? std::string() : " " + other) +
                   (fails ? " (fallito)" : ""));
  }
  if (fails) {
    throw Failure(fail_number_, "Errore di accesso al percorso o al file: " + platform::Quoted(path) +
                                    " (errore simulato).");
  }
}

void FaultyFileSystem::CreateExclusive(const std::string& path) {
  Enter("CreateExclusive", path);
  ForwardingFileSystem::CreateExclusive(path);
}

// Logs the path given, as the staged file's own name is known only once the target has created it.
std::string FaultyFileSystem::CreateStaged(const std::string& beside) {
  Enter("CreateStaged", beside);
  return ForwardingFileSystem::CreateStaged(beside);
}

void FaultyFileSystem::CopyContents(const std::string& source, const std::string& target) {
  Enter("CopyContents", source, target);
  ForwardingFileSystem::CopyContents(source, target);
}

// Logged as "Remove", whereas FakePlatformFiles logs the same operation as "RemoveFile".
void FaultyFileSystem::RemoveEntry(const std::string& path) {
  Enter("Remove", path);
  ForwardingFileSystem::RemoveEntry(path);
}

void FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  Enter("Rename", from, to);
  ForwardingFileSystem::Rename(from, to);
}

void FaultyFileSystem::Link(const std::string& existing, const std::string& new_name) {
  Enter("Link", existing, new_name);
  ForwardingFileSystem::Link(existing, new_name);
}

void FaultyFileSystem::SyncFile(const std::string& path) {
  Enter("SyncFile", path);
  ForwardingFileSystem::SyncFile(path);
}

void FaultyFileSystem::SyncFolderOf(const std::string& path) {
  Enter("SyncFolderOf", path);
  ForwardingFileSystem::SyncFolderOf(path);
}

}  // namespace collegamenti::testing
