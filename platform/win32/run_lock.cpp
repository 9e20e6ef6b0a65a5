// RunLock on Windows: LockFileEx on byte kRunLockOffset of the database file itself, through a handle of
// the run's own, exclusive for a compaction or a repair and shared for an attach, taken without waiting
// (run_lock.cpp waits).
//
// Every name of the file (a hard link, a symbolic link or junction, which the open follows, the short 8.3
// form, any case) opens the same file, and byte-range locks belong to the file: so every name meets the
// same lock. The handle shares reading, writing and deletion with everyone, so that it keeps nobody's open
// or rename away; and since Windows' locks are kept per handle and the byte lies past any data, SQLite's
// own handles of the file never meet it. A compaction or a repair opens the file for writing too; one that
// may only read it takes the lock shared, as an attach does (it cannot change the file, and still meets a
// run that does). The system closes the handle, and so lets the lock go, when the process ends in any way.
#include <windows.h>

#include "platform/run_lock.h"
#include "platform/win32/unicode.h"

namespace collegamenti::platform {
namespace {

constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

OVERLAPPED RunLockByte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kRunLockOffset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(kRunLockOffset >> 32);
  return at;
}

// Takes the lock, exclusive or shared: ERROR_SUCCESS, ERROR_LOCK_VIOLATION when another handle holds it,
// or the error of another failure.
DWORD LockByte(HANDLE file, bool exclusive) {
  OVERLAPPED at = RunLockByte();
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(file, flags, 0, 1, 0, &at)) {
    return ERROR_SUCCESS;
  }
  const DWORD error = GetLastError();
  return error == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : error;
}

void UnlockByte(HANDLE file) {
  OVERLAPPED at = RunLockByte();
  UnlockFileEx(file, 0, 1, 0, &at);
}

// With the lock held elsewhere: true when the holder holds it exclusively (a shared lock is refused too).
bool HeldExclusively(HANDLE file) {
  if (LockByte(file, false) != ERROR_SUCCESS) {
    return true;
  }
  UnlockByte(file);
  return false;
}

HANDLE OpenForLock(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kSharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

RunLock RunLock::TryTake(const std::string& database, RunLockUse use) noexcept {
  RunLock lock;
  std::wstring wide;
  try {
    wide = win32::WidePath(database);
  } catch (...) {
    return lock;  // Unavailable: a name no file can have
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  bool writable = false;
  if (use == RunLockUse::Upkeep) {
    file = OpenForLock(wide, GENERIC_READ | GENERIC_WRITE);
    writable = file != INVALID_HANDLE_VALUE;
  }
  if (file == INVALID_HANDLE_VALUE) {
    file = OpenForLock(wide, GENERIC_READ);
  }
  if (file == INVALID_HANDLE_VALUE) {
    return lock;  // Unavailable: missing, a folder, or a file this user may not open
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return lock;  // Unavailable: a device or a pipe, no file
  }
  const bool exclusive = use == RunLockUse::Upkeep && writable;
  const DWORD error = LockByte(file, exclusive);
  if (error == ERROR_SUCCESS) {
    lock.handle_ = reinterpret_cast<std::intptr_t>(file);
    lock.state_ = State::Held;
    return lock;
  }
  if (error == ERROR_LOCK_VIOLATION) {
    lock.state_ = State::HeldElsewhere;
    // A shared lock is refused only by an exclusive holder; an exclusive one by either kind.
    lock.held_by_upkeep_ = !exclusive || HeldExclusively(file);
  } else {
    lock.Refuse(database, error);
  }
  CloseHandle(file);
  return lock;
}

void RunLock::Release() noexcept {
  if (state_ == State::Held && handle_ != -1) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    // Closing the handle lets the lock go too, but the system may do that a little later; unlocked first,
    // the next run finds it free at once.
    UnlockByte(file);
    CloseHandle(file);
  }
  handle_ = -1;
  state_ = State::Unavailable;
}

}  // namespace collegamenti::platform
