// The primitives of platform/file_primitives.h over the Win32 API. Windows error codes become the runtime's
// file-system numbers, with the path in an Italian text, in SystemFailure alone.
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error_state.h"
#include "platform/file_primitives.h"
#include "platform/text.h"
#include "platform/win32/unicode.h"

namespace collegamenti::platform::primitives {
namespace {

[[noreturn]] void FailWithLastError(const std::string& path) {
  throw SystemFailure(static_cast<int>(GetLastError()), path);
}

bool IsFolder(const std::wstring& wide) {
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Failure FolderFailure(const std::string& path) {
  return {kPathFileAccessError,
          "Errore di accesso al percorso o al file: " + Quoted(path) + " è una cartella."};
}

// An open handle, closed on destruction.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (Valid()) {
      CloseHandle(handle_);
    }
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool Valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

// Flushes the file's data and metadata to disk. A read-only file cannot be opened for writing, which
// FlushFileBuffers needs, so its attribute is lifted for the flush and put back afterwards.
void FlushFile(const std::wstring& wide, const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    FailWithLastError(path);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    throw FolderFailure(path);
  }
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only && !SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    FailWithLastError(path);
  }
  DWORD error = ERROR_SUCCESS;
  {
    FileHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid() || !FlushFileBuffers(file.Get())) {
      error = GetLastError();
    }
  }
  if (read_only) {
    SetFileAttributesW(wide.c_str(), attributes);
  }
  if (error != ERROR_SUCCESS) {
    throw SystemFailure(static_cast<int>(error), path);
  }
}

// The final path of an open file or folder, as the system gives it: its own name with every symbolic link
// and junction on the way followed. The "\\?\" prefix goes where the rest is a plain path the other calls
// take as it is (a drive letter or a share, shorter than MAX_PATH); empty when the system cannot say.
std::wstring FinalPathOf(HANDLE handle) {
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, final_path.data(), static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) {
      return {};
    }
    if (length < final_path.size()) {
      final_path.resize(length);
      break;
    }
    final_path.assign(length + 1, L'\0');
  }
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  constexpr std::wstring_view kShare = L"\\\\?\\UNC\\";
  const std::wstring_view text(final_path);
  if (text.substr(0, kShare.size()) == kShare && text.size() - kShare.size() + 2 < MAX_PATH) {
    return L"\\\\" + std::wstring(text.substr(kShare.size()));
  }
  if (text.substr(0, kLocal.size()) == kLocal && text.size() - kLocal.size() < MAX_PATH &&
      text.size() >= kLocal.size() + 3 && text[kLocal.size() + 1] == L':' &&
      text[kLocal.size() + 2] == L'\\') {
    return std::wstring(text.substr(kLocal.size()));
  }
  return final_path;
}

// The final path of the file or folder `wide` names, or empty when it cannot be opened (missing, say).
// Opened for no access at all and sharing everything: it stands in nobody's way, SQLite's locks included.
std::wstring FinalPathOfName(const std::wstring& wide) {
  FileHandle file(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.Valid() ? FinalPathOf(file.Get()) : std::wstring();
}

// `wide` made absolute against the current folder, or empty when that cannot be done.
std::wstring FullPathOf(const std::wstring& wide) {
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) {
    return {};
  }
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) {
    return {};
  }
  full.resize(length);
  return full;
}

bool SameNameIgnoringCase(const std::wstring& first, const std::wstring& second) {
  return CompareStringOrdinal(first.c_str(), static_cast<int>(first.size()), second.c_str(),
                              static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

// The final path of `wide` as UTF-8, or `path` itself when it already names the file that way (so that
// messages keep the name the operator typed) or the system cannot say. An empty result when neither the
// file nor, with `through_folder`, its folder can be opened.
std::string FinalOrGiven(const std::string& path, const std::wstring& wide, bool through_folder) {
  std::wstring final_path = FinalPathOfName(wide);
  if (final_path.empty() && through_folder) {
    // The file is missing: its folder's final path, and the name as given.
    const std::wstring full = FullPathOf(wide);
    const std::size_t separator = full.find_last_of(L"\\/");
    if (separator != std::wstring::npos && separator + 1 < full.size()) {
      std::wstring folder = FinalPathOfName(full.substr(0, separator + 1));
      if (!folder.empty()) {
        if (folder.back() != L'\\') {
          folder.push_back(L'\\');
        }
        final_path = folder + full.substr(separator + 1);
      }
    }
  }
  if (final_path.empty()) {
    return {};
  }
  if (SameNameIgnoringCase(final_path, FullPathOf(wide))) {
    return path;
  }
  return win32::Utf8FromWide(final_path);
}

}  // namespace

std::string DatabaseLayerPath(const std::string& path) noexcept {
  try {
    return win32::Utf8FromWide(win32::WidePath(path));
  } catch (...) {  // a path that is no valid name (SQLite then refuses it itself), or an allocation
    return path;
  }
}

std::string LinkTarget(const std::string& path) noexcept {
  try {
    const std::string final_path = FinalOrGiven(path, win32::WidePath(path), false);
    return final_path.empty() ? path : final_path;
  } catch (...) {  // a path that is no valid name, or an allocation
    return path;
  }
}

std::string LinksFollowed(const std::string& path) {
  try {
    const std::string final_path = FinalOrGiven(path, win32::WidePath(path), true);
    return final_path.empty() ? path : final_path;
  } catch (const Failure&) {  // a path that is no valid name
    return path;
  }
}

Failure SystemFailure(int code, const std::string& path, const std::string& detail) {
  const std::string tail = detail.empty() ? std::string() : " " + detail;
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
      return {kFileNotFound, "File non trovato: " + Quoted(path) + "." + tail};
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return {kPathNotFound, "Percorso non trovato: " + Quoted(path) + "." + tail};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return {kFileAlreadyExists, "Il file esiste già: " + Quoted(path) + "." + tail};
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return {kPermissionDenied, "Autorizzazione negata: " + Quoted(path) + "." + tail};
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return {kPermissionDenied,
              "Autorizzazione negata: " + Quoted(path) + " è in uso da un altro processo." + tail};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return {kDiskFull, "Disco pieno: " + Quoted(path) + "." + tail};
    default:
      return {kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(path) +
                                        " (errore di sistema " + std::to_string(code) + ")." + tail};
  }
}

int LastError() noexcept {
  return static_cast<int>(GetLastError());
}

void CreateExclusive(const std::string& path) {
  const std::wstring wide = win32::WidePath(path);
  FileHandle created(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!created.Valid()) {
    FailWithLastError(path);
  }
}

std::string CreateStaged(const std::string& beside) {
  // A short name in the folder, so that it is no longer than `beside`'s own path whenever that name has a
  // few letters: a path within MAX_PATH keeps its staged file within it.
  const std::wstring wide = win32::WidePath(beside);
  const std::size_t slash = wide.find_last_of(L"\\/:");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : wide.substr(0, slash + 1);
  for (DWORD attempt = 0;; ++attempt) {
    wchar_t name[16];
    swprintf(
        name, 16, L".c%06lx",
        static_cast<unsigned long>((GetCurrentProcessId() * 7919u + GetTickCount() + attempt) & 0xffffffu));
    const std::wstring candidate = folder + name;
    FileHandle created(CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (created.Valid()) {
      return win32::Utf8FromWide(candidate);
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 1000) {
      throw SystemFailure(static_cast<int>(error), beside);
    }
  }
}

void CopyContents(const std::string& source, const std::string& target) {
  const std::wstring wide_source = win32::WidePath(source);
  const DWORD attributes = GetFileAttributesW(wide_source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    FailWithLastError(source);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    throw FolderFailure(source);
  }
  // The bytes, then the source's read-only attribute (what Windows keeps of a file's mode), which a copy
  // over an existing file does not always take.
  const std::wstring wide_target = win32::WidePath(target);
  if (!CopyFileW(wide_source.c_str(), wide_target.c_str(), FALSE)) {
    FailWithLastError(target);
  }
  const DWORD copied = GetFileAttributesW(wide_target.c_str());
  if (copied == INVALID_FILE_ATTRIBUTES) {
    FailWithLastError(target);
  }
  const DWORD wanted =
      (copied & ~DWORD{FILE_ATTRIBUTE_READONLY}) | (attributes & DWORD{FILE_ATTRIBUTE_READONLY});
  if (wanted != copied &&
      !SetFileAttributesW(wide_target.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) {
    FailWithLastError(target);
  }
}

bool RefusesWrites(const std::string& path) noexcept {
  try {
    const DWORD attributes = GetFileAttributesW(win32::WidePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  } catch (...) {
    return false;
  }
}

void RemoveEntry(const std::string& path) {
  const std::wstring wide = win32::WidePath(path);
  if (IsFolder(wide)) {
    throw FolderFailure(path);
  }
  if (!DeleteFileW(wide.c_str())) {
    FailWithLastError(path);
  }
}

void Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::WidePath(from).c_str(), win32::WidePath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw SystemFailure(static_cast<int>(GetLastError()), from,
                        "Impossibile rinominarlo in " + Quoted(to) + ".");
  }
}

void Link(const std::string& existing, const std::string& new_name) {
  if (!CreateHardLinkW(win32::WidePath(new_name).c_str(), win32::WidePath(existing).c_str(), nullptr)) {
    throw SystemFailure(static_cast<int>(GetLastError()), existing,
                        "Impossibile dargli il secondo nome " + Quoted(new_name) + ".");
  }
}

// Windows keeps one read-only attribute and no owner to give: the attribute is what is copied.
bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept {
  try {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(PathFromUtf8(model), error);
    if (error) {
      return false;
    }
    std::filesystem::permissions(PathFromUtf8(target), status.permissions() & std::filesystem::perms::all,
                                 std::filesystem::perm_options::replace, error);
    return !error;
  } catch (...) {
    return false;
  }
}

void SyncFile(const std::string& path) {
  FlushFile(win32::WidePath(path), path);
}

void SyncFolderOf(const std::string& path) {
  // NTFS journals its folder entries, and a folder cannot be flushed through the Win32 API without
  // administrator rights: the check that the folder exists is all there is to do.
  std::wstring wide = win32::WidePath(path);
  const std::size_t slash = wide.find_last_of(L"\\/");
  if (slash == std::wstring::npos) {
    return;  // the current folder
  }
  wide.resize(slash == 0 || (slash == 2 && wide[1] == L':') ? slash + 1 : slash);
  if (!IsFolder(wide)) {
    throw Failure(kPathNotFound, "Percorso non trovato: " + Quoted(win32::Utf8FromWide(wide)) + ".");
  }
}

std::string FileStamp(const std::string& path) noexcept {
  try {
    // A second handle leaves the byte-range locks of the first one alone.
    FileHandle file(CreateFileW(win32::WidePath(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !GetFileInformationByHandle(file.Get(), &info)) {
      return {};
    }
    const auto number = [](DWORD high, DWORD low) {
      return std::to_string((static_cast<unsigned long long>(high) << 32) | low);
    };
    return std::to_string(info.dwVolumeSerialNumber) + "/" + number(info.nFileIndexHigh, info.nFileIndexLow) +
           "/" + number(info.nFileSizeHigh, info.nFileSizeLow) + "/" +
           number(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  } catch (...) {
    return {};
  }
}

bool SameFile(const std::string& first, const std::string& second) noexcept {
  try {
    const auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
      FileHandle file(CreateFileW(win32::WidePath(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      return file.Valid() && GetFileInformationByHandle(file.Get(), &info);
    };
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    return identify(first, a) && identify(second, b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  } catch (...) {
    return false;
  }
}

}  // namespace collegamenti::platform::primitives
