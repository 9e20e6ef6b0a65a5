// RunLock on Windows: `<database>.collegamenti-lock` opened with no sharing at all and deleted when its
// handle closes. Nobody else can open the file while it is held, and the system closes the handle, and so
// deletes the file, when the process ends in any way.
#include <windows.h>

#include "platform/run_lock.h"
#include "platform/win32/unicode.h"

namespace collegamenti::platform {
namespace {

// How often a taker tries again while the file it met is on its way out (deleted, not yet gone).
constexpr int kAttempts = 20;
constexpr DWORD kPauseMilliseconds = 5;

}  // namespace

RunLock RunLock::TryTake(const std::string& database) noexcept {
  RunLock lock;
  std::wstring wide;
  try {
    lock.path_ = RunLockPathOf(database);
    wide = win32::WidePath(lock.path_);
  } catch (...) {
    return lock;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    HANDLE created = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (created != INVALID_HANDLE_VALUE) {
      lock.handle_ = reinterpret_cast<std::intptr_t>(created);
      lock.state_ = State::Held;
      return lock;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      lock.state_ = State::HeldElsewhere;
      return lock;
    }
    if (error == ERROR_ACCESS_DENIED) {
      // A file on its way out refuses every open until its last handle closes; a folder nobody may write
      // refuses for good.
      Sleep(kPauseMilliseconds);
      continue;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return lock;  // Unavailable
    }
    // The file is there: held by another run, or left by a system that stopped before it could delete it.
    HANDLE existing = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
      const DWORD open_error = GetLastError();
      if (open_error == ERROR_SHARING_VIOLATION) {
        lock.state_ = State::HeldElsewhere;
        return lock;
      }
      if (open_error == ERROR_FILE_NOT_FOUND || open_error == ERROR_ACCESS_DENIED) {
        Sleep(kPauseMilliseconds);
        continue;  // it went away meanwhile
      }
      return lock;
    }
    LARGE_INTEGER size{};
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (GetFileSizeEx(existing, &size) && size.QuadPart == 0 &&
        SetFileInformationByHandle(existing, FileDispositionInfo, &disposition, sizeof disposition)) {
      // A leftover lock file, now held by this run and deleted when it lets go.
      lock.handle_ = reinterpret_cast<std::intptr_t>(existing);
      lock.state_ = State::Held;
      return lock;
    }
    CloseHandle(existing);  // not a lock file of ours: left as it is
    return lock;
  }
  return lock;
}

void RunLock::Release() noexcept {
  if (state_ == State::Held && handle_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
  handle_ = -1;
  state_ = State::Unavailable;
}

}  // namespace collegamenti::platform
