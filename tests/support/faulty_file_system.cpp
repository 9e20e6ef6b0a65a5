#include "tests/support/faulty_file_system.h"

#include <cerrno>

#include "base/error_state.h"
#include "platform/text.h"

namespace collegamenti::testing {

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

bool FaultyFileSystem::Fails(const std::string& name, const std::string& path, const std::string& other) {
  const std::lock_guard<std::mutex> hold(mutex_);
  ++steps_;
  const bool fails = steps_ == fail_step_;
  log_.push_back(name + " " + path + (other.empty() ? std::string() : " " + other) +
                 (fails ? " (fallito)" : ""));
  return fails;
}

void FaultyFileSystem::Enter(const std::string& name, const std::string& path, const std::string& other) {
  if (Fails(name, path, other)) {
    throw Failure(fail_number_, "Errore di accesso al percorso o al file: " + platform::Quoted(path) +
                                    " (errore simulato).");
  }
}

int FaultyFileSystem::CreateExclusive(const std::string& path) noexcept {
  try {
    if (Fails("CreateExclusive", path)) {
      return EIO;
    }
  } catch (...) {
    return ENOMEM;
  }
  return ForwardingFileSystem::CreateExclusive(path);
}

void FaultyFileSystem::Remove(const std::string& path) {
  Enter("Remove", path);
  ForwardingFileSystem::Remove(path);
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

void FaultyFileSystem::CopyDurably(const std::string& source, const std::string& destination) {
  Enter("CopyDurably", source, destination);
  ForwardingFileSystem::CopyDurably(source, destination);
}

void FaultyFileSystem::LinkOrCopyDurably(const std::string& source, const std::string& destination) {
  Enter("LinkOrCopyDurably", source, destination);
  ForwardingFileSystem::LinkOrCopyDurably(source, destination);
}

}  // namespace collegamenti::testing
