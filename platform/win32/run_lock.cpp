// RunLock on Windows: `<database>.collegamenti-lock` held open with a sharing mode that says who else may
// hold it. A compaction or a repair opens it with no sharing at all and deleted when its handle closes:
// nobody else can open the file while it is held, and the system closes the handle, and so deletes the
// file, when the process ends in any way. An attach opens it for reading, shared with readers only: other
// attaches get in, a compaction or a repair (which wants it unshared) does not, and an attach's handle
// keeps a compaction's or a repair's unshared open away. The last attach out deletes the file, through an
// unshared open of its own that fails while another attach still holds it; an attach that is killed leaves
// the empty file, which the next run takes over.
//
// Something at the lock path that is not an empty ordinary file (a folder, a link or other reparse point,
// a device, a file with content) is Unusable: opened without following a reparse point, never deleted.
#include <windows.h>

#include "platform/run_lock.h"
#include "platform/win32/unicode.h"

namespace collegamenti::platform {
namespace {

// How often a taker tries again while the file it met is on its way out (deleted, not yet gone).
constexpr int kAttempts = 20;
constexpr DWORD kPauseMilliseconds = 5;

struct Sharing {
  DWORD access;
  DWORD share;
};

Sharing SharingFor(RunLockUse use) {
  return use == RunLockUse::Upkeep ? Sharing{GENERIC_READ | GENERIC_WRITE | DELETE, 0}
                                   : Sharing{GENERIC_READ, FILE_SHARE_READ};
}

// What stands at `path` when an open was refused: nothing (the folder refuses new files), a folder, or
// something else (a file on its way out, or one this user may not open).
enum class Standing { Nothing, Folder, Something };

Standing StandingAt(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Standing::Nothing
                                                                          : Standing::Something;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Standing::Folder : Standing::Something;
}

// True when the folder that would hold `path` exists: a path refused as not found in an existing folder is
// too long.
bool FolderExists(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) {
    return true;  // the current folder
  }
  const DWORD attributes = GetFileAttributesW(path.substr(0, slash + 1).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Why an open handle is no lock file of ours, or nullptr when it is an empty ordinary file.
const char* NotALockFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)) {
    return "non è un file ordinario";
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "è un collegamento simbolico o un punto di reindirizzamento";
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "è una cartella";
  }
  if (information.nFileSizeHigh != 0 || information.nFileSizeLow != 0) {
    return "non è vuoto, quindi non è un file di blocco di questo programma";
  }
  return nullptr;
}

bool DeleteOnClose(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// With the lock held elsewhere: true when a compaction or a repair holds it (no reader may share it).
bool HeldUnshared(const std::wstring& path) {
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (reader == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SHARING_VIOLATION;
  }
  CloseHandle(reader);
  return false;
}

}  // namespace

RunLock RunLock::TryTake(const std::string& database, RunLockUse use) noexcept {
  RunLock lock;
  lock.use_ = use;
  std::wstring wide;
  try {
    lock.path_ = RunLockPathOf(database);
    wide = win32::WidePath(lock.path_);
  } catch (...) {
    lock.state_ = State::Unusable;
    return lock;
  }
  const Sharing sharing = SharingFor(use);
  const DWORD made_flags = FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT |
                           (use == RunLockUse::Upkeep ? FILE_FLAG_DELETE_ON_CLOSE : 0);
  const auto held_elsewhere = [&] {
    lock.state_ = State::HeldElsewhere;
    lock.held_by_upkeep_ = use == RunLockUse::Attach || HeldUnshared(wide);
  };
  const char* last_trouble = "è in corso di eliminazione da troppo tempo";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    HANDLE created =
        CreateFileW(wide.c_str(), sharing.access, sharing.share, nullptr, CREATE_NEW, made_flags, nullptr);
    if (created != INVALID_HANDLE_VALUE) {
      lock.handle_ = reinterpret_cast<std::intptr_t>(created);
      lock.state_ = State::Held;
      return lock;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      held_elsewhere();
      return lock;
    }
    if (error == ERROR_ACCESS_DENIED) {
      // A folder nobody may write refuses for good (and nothing is there); a file on its way out refuses
      // every open until its last handle closes.
      switch (StandingAt(wide)) {
        case Standing::Nothing:
          return lock;  // Unavailable
        case Standing::Folder:
          lock.Refuse("è una cartella");
          return lock;
        case Standing::Something:
          Sleep(kPauseMilliseconds);
          continue;
      }
    }
    if (error == ERROR_PATH_NOT_FOUND && FolderExists(wide)) {
      lock.Refuse("ha un percorso troppo lungo");
      return lock;
    }
    if (error == ERROR_FILENAME_EXCED_RANGE) {
      lock.Refuse("ha un percorso troppo lungo");
      return lock;
    }
    if (error == ERROR_PATH_NOT_FOUND || error == ERROR_WRITE_PROTECT || error == ERROR_INVALID_NAME ||
        error == ERROR_BAD_PATHNAME) {
      // Unavailable: no folder, a volume that takes no new file, or a name no file can have (nor the
      // database, whose name it holds)
      return lock;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      lock.Refuse("non può essere creato");
      return lock;
    }
    // The file is there: held by another run, or left by a run that was killed (an attach's) or by a
    // system that stopped before it could delete it.
    HANDLE existing = CreateFileW(wide.c_str(), sharing.access, sharing.share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
      const DWORD open_error = GetLastError();
      if (open_error == ERROR_SHARING_VIOLATION) {
        held_elsewhere();
        return lock;
      }
      if (open_error == ERROR_FILE_NOT_FOUND) {
        continue;  // it went away meanwhile
      }
      if (open_error == ERROR_ACCESS_DENIED) {
        if (StandingAt(wide) == Standing::Folder) {
          lock.Refuse("è una cartella");
          return lock;
        }
        // On its way out, or a file this user may not open: the first passes, the second stays refused.
        last_trouble = "esiste ma questo utente non può aprirlo (mancano le autorizzazioni)";
        Sleep(kPauseMilliseconds);
        continue;
      }
      lock.Refuse("esiste ma non può essere aperto");
      return lock;
    }
    if (const char* why = NotALockFile(existing); why != nullptr) {
      CloseHandle(existing);  // not a lock file of ours: left as it is
      lock.Refuse(why);
      return lock;
    }
    if (use == RunLockUse::Upkeep && !DeleteOnClose(existing)) {
      CloseHandle(existing);
      lock.Refuse("non può essere eliminato al termine");
      return lock;
    }
    // A leftover lock file, now held by this run (and, held alone, deleted when it lets go).
    lock.handle_ = reinterpret_cast<std::intptr_t>(existing);
    lock.state_ = State::Held;
    return lock;
  }
  lock.Refuse(last_trouble);
  return lock;
}

void RunLock::Release() noexcept {
  if (state_ == State::Held && handle_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    if (use_ == RunLockUse::Attach) {
      // The last attach out deletes the file: an unshared open fails while any other run holds it.
      try {
        const std::wstring wide = win32::WidePath(path_);
        HANDLE last = CreateFileW(wide.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (last != INVALID_HANDLE_VALUE) {
          if (NotALockFile(last) == nullptr) {
            DeleteOnClose(last);
          }
          CloseHandle(last);
        }
      } catch (...) {
        // The empty file stays; the next run takes it over.
      }
    }
  }
  handle_ = -1;
  state_ = State::Unavailable;
}

}  // namespace collegamenti::platform
