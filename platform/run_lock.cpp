// What both RunLock implementations share: where the lock file of a database is, and the owner's moves; each
// system's file has TryTake and Release.
#include <utility>

#include "platform/files.h"
#include "platform/run_lock.h"

namespace collegamenti::platform {

std::string RunLockPathOf(const std::string& database) {
  // Every link is followed, also one whose file is missing at this instant (another run between deleting
  // the database and copying it back): each name of one file must lead to one lock.
  return LinksFollowed(database) + kRunLockSuffix;
}

RunLock::~RunLock() {
  Release();
}

RunLock::RunLock(RunLock&& other) noexcept
    : state_(std::exchange(other.state_, State::Unavailable)),
      path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::exchange(other.state_, State::Unavailable);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace collegamenti::platform
