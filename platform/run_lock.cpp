// What both RunLock implementations share: where the lock file of a database is, the wait for a lock that
// another run holds, and the owner's moves; each system's file has TryTake and Release.
#include "platform/run_lock.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_primitives.h"
#include "platform/files.h"
#include "platform/lock_wait.h"
#include "platform/text.h"

namespace collegamenti::platform {
namespace {

// How often a compaction or a repair looks again before it takes another compaction or repair at work for
// what it is: an attach that lets go holds the lock alone for an instant while it removes the lock file.
constexpr int kLooksAtUpkeep = 3;

// The longest name of a file in a folder that common volumes take, in bytes of UTF-8 (no more UTF-16 units
// than that on Windows).
constexpr std::size_t kLongestName = 255;

}  // namespace

std::string RunLockPathOf(const std::string& database) {
  // Every link is followed, also one whose file is missing at this instant (another run between deleting
  // the database and copying it back): each name of one file must lead to one lock.
  const std::filesystem::path file = PathFromUtf8(primitives::LinksFollowed(database));
  const std::u8string name = file.filename().u8string();
  const std::size_t suffix = std::char_traits<char>::length(kRunLockSuffix);
  if (name.size() + suffix <= kLongestName) {
    return Utf8FromPath(file) + kRunLockSuffix;
  }
  // A name too long to take the suffix still gets a lock of its own: its beginning (cut between two
  // characters), then a digest of the whole name, short enough for every volume.
  std::uint64_t digest = 14695981039346656037ULL;  // FNV-1a
  for (const char8_t byte : name) {
#ifdef _WIN32
    // Names that differ only in the case of their letters name one file there.
    const char letter = LowerAscii(static_cast<char>(byte));
#else
    const char letter = static_cast<char>(byte);
#endif
    digest = (digest ^ static_cast<unsigned char>(letter)) * 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  std::size_t kept = kLongestName - suffix - 1 - 16;
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
    --kept;  // not inside a character of several bytes
  }
  std::string text = Utf8FromPath(file.parent_path());
  if (!text.empty()) {
    text += static_cast<char>(std::filesystem::path::preferred_separator);
  }
  text.append(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(kept));
  return text + "~" + hex + kRunLockSuffix;
}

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

void RunLock::Refuse(const char* why) noexcept {
  state_ = State::Unusable;
  try {
    trouble_ = "Il file di blocco " + Quoted(path_) + " " + why + ".";
  } catch (...) {
    trouble_.clear();  // the state alone still refuses the run
  }
}

RunLock::~RunLock() {
  Release();
}

RunLock::RunLock(RunLock&& other) noexcept
    : state_(std::exchange(other.state_, State::Unavailable)),
      use_(other.use_),
      held_by_upkeep_(std::exchange(other.held_by_upkeep_, false)),
      path_(std::move(other.path_)),
      trouble_(std::move(other.trouble_)),
      handle_(std::exchange(other.handle_, -1)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::exchange(other.state_, State::Unavailable);
    use_ = other.use_;
    held_by_upkeep_ = std::exchange(other.held_by_upkeep_, false);
    path_ = std::move(other.path_);
    trouble_ = std::move(other.trouble_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace collegamenti::platform
