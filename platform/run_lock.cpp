// What both RunLock implementations share: the wait for a lock that another run holds, the sentence for a
// lock that cannot be taken, and the owner's moves; each system's file has TryTake and Release.
#include "platform/run_lock.h"

#include <string>
#include <utility>

#include "platform/lock_wait.h"
#include "platform/text.h"

namespace collegamenti::platform {
namespace {

// How often a compaction or a repair looks again before it takes another compaction or repair at work for
// what it is: who holds the lock is told by a second look after the failed one, and a holder may let go,
// and another run take it, between the two.
constexpr int kLooksAtUpkeep = 3;

}  // namespace

RunLock RunLock::Take(const std::string& database, RunLockUse use) noexcept {
  RunLock lock = TryTake(database, use);
  int upkeep_seen = 0;
  for (int calls = 0; lock.state_ == State::HeldElsewhere; ++calls) {
    if (use == RunLockUse::Upkeep && lock.held_by_upkeep_ && ++upkeep_seen >= kLooksAtUpkeep) {
      return lock;  // one compaction or repair at a time: the second is refused, not queued
    }
    if (!PauseForLock(calls)) {
      return lock;
    }
    lock = TryTake(database, use);
  }
  return lock;
}

void RunLock::Refuse(const std::string& database, unsigned long error) noexcept {
  state_ = State::Unusable;
  try {
    trouble_ = "Il database " + Quoted(database) +
               " non può essere bloccato su questo volume (errore di sistema " + std::to_string(error) + ").";
  } catch (...) {
    trouble_.clear();  // the state alone still refuses a compaction or a repair
  }
}

RunLock::~RunLock() {
  Release();
}

RunLock::RunLock(RunLock&& other) noexcept
    : state_(std::exchange(other.state_, State::Unavailable)),
      held_by_upkeep_(std::exchange(other.held_by_upkeep_, false)),
      trouble_(std::move(other.trouble_)),
      handle_(std::exchange(other.handle_, -1)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::exchange(other.state_, State::Unavailable);
    held_by_upkeep_ = std::exchange(other.held_by_upkeep_, false);
    trouble_ = std::move(other.trouble_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace collegamenti::platform
