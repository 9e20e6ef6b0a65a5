// The durable compound steps of every FileSystem, made of its virtual primitives, and PortableFileSystem: the
// file-system questions and steps that the C++ library answers alike on every operating system.
#include "platform/file_system.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/error_state.h"
#include "platform/files.h"
#include "platform/text.h"

namespace collegamenti::platform {
namespace {

PathKind KindFrom(const std::string& path, bool follow_links) noexcept {
  try {
    std::error_code error;
    const std::filesystem::path file = PathFromUtf8(path);
    const std::filesystem::file_status status =
        follow_links ? std::filesystem::status(file, error) : std::filesystem::symlink_status(file, error);
    if (error == std::errc::permission_denied) {
      return PathKind::Forbidden;
    }
    switch (status.type()) {
      case std::filesystem::file_type::not_found:
        return PathKind::Missing;
      case std::filesystem::file_type::regular:
        return PathKind::File;
      case std::filesystem::file_type::directory:
        return PathKind::Folder;
      case std::filesystem::file_type::symlink:
        return PathKind::Link;
      case std::filesystem::file_type::none:
      case std::filesystem::file_type::unknown:
        return PathKind::Unknown;
      default:
        return error ? PathKind::Unknown : PathKind::Other;
    }
  } catch (...) {
    return PathKind::Unknown;
  }
}

}  // namespace

void FileSystem::Remove(const std::string& path) {
  if (path.empty()) {
    throw Failure(kPathFileAccessError, "Errore di accesso al percorso o al file: il percorso è vuoto.");
  }
  if (RefusesWrites(path)) {
    throw Failure(kPermissionDenied, "Autorizzazione negata: " + Quoted(path) + " è protetto da scrittura.");
  }
  RemoveEntry(path);
  SyncFolderOf(path);
}

void FileSystem::CopyDurably(const std::string& source, const std::string& destination) {
  const std::string detail = "Copia di " + Quoted(source) + " in " + Quoted(destination) + " non riuscita.";
  const auto with_detail = [&detail](const Failure& failure) {
    return Failure(failure.Number(), failure.Description() + " " + detail);
  };
  if (source.empty() || destination.empty()) {
    throw Failure(kPathFileAccessError,
                  "Errore di accesso al percorso o al file: il percorso è vuoto. " + detail);
  }
  if (SameFile(source, destination)) {
    // Replacing a file with itself would first empty it.
    throw Failure(kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(source) + " e " +
                                            Quoted(destination) + " sono lo stesso file. " + detail);
  }
  switch (TargetKindOf(source)) {
    case PathKind::Folder:
      throw Failure(kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(source) +
                                              " è una cartella. " + detail);
    case PathKind::Other:
      throw Failure(kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(source) +
                                              " non è un file ordinario. " + detail);
    default:
      break;  // a missing or unreadable source is told by the copy itself
  }
  if (TargetKindOf(destination) == PathKind::Folder) {
    throw Failure(kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(destination) +
                                            " è una cartella. " + detail);
  }
  if (RefusesWrites(destination)) {
    throw Failure(kPermissionDenied,
                  "Autorizzazione negata: " + Quoted(destination) + " è protetto da scrittura. " + detail);
  }

  // The copy is written beside the destination and renamed over it once it is whole and synced, so the
  // destination is at every instant either what it was or the complete copy, never a part of one.
  std::string staged;
  try {
    staged = CreateStaged(destination);
  } catch (const Failure& failure) {
    throw with_detail(failure);
  }
  try {
    CopyContents(source, staged);
    SyncFile(staged);
    Rename(staged, destination);
  } catch (const Failure& failure) {
    RemoveQuietly(staged);
    throw with_detail(failure);
  }
  try {
    SyncFolderOf(destination);
  } catch (const Failure& failure) {
    throw with_detail(failure);
  }
}

void FileSystem::LinkOrCopyDurably(const std::string& source, const std::string& destination) {
  bool linked = false;
  if (!source.empty() && !destination.empty() && TargetKindOf(source) == PathKind::File &&
      KindOf(source) == PathKind::File) {
    // Whatever the reason (another volume, a file system without links, a share that refuses, a name
    // already taken), the copy is the way that is left. A link never touches an existing file.
    try {
      Link(source, destination);
      linked = true;
    } catch (const Failure&) {
      linked = false;
    }
  }
  if (!linked) {
    CopyDurably(source, destination);
    return;
  }
  try {
    // The file's data and its new link count, then the folder's new entry.
    SyncFile(destination);
    SyncFolderOf(destination);
  } catch (const Failure& failure) {
    throw Failure(failure.Number(), failure.Description() + " Copia di " + Quoted(source) + " in " +
                                        Quoted(destination) + " non riuscita.");
  }
}

PathKind PortableFileSystem::KindOf(const std::string& path) noexcept {
  return KindFrom(path, false);
}

PathKind PortableFileSystem::TargetKindOf(const std::string& path) noexcept {
  return KindFrom(path, true);
}

std::int64_t PortableFileSystem::SizeOf(const std::string& path) noexcept {
  try {
    std::error_code error;
    const auto size = std::filesystem::file_size(PathFromUtf8(path), error);
    return error ? -1 : static_cast<std::int64_t>(size);
  } catch (...) {
    return -1;
  }
}

bool PortableFileSystem::FolderOfExists(const std::string& path) noexcept {
  try {
    std::error_code error;
    std::filesystem::path folder = PathFromUtf8(path).parent_path();
    if (folder.empty()) {
      folder = ".";
    }
    return std::filesystem::is_directory(folder, error);
  } catch (...) {
    return false;
  }
}

bool PortableFileSystem::WriteProtected(const std::string& path) noexcept {
  try {
    using std::filesystem::perms;
    std::error_code error;
    const perms bits = std::filesystem::status(PathFromUtf8(path), error).permissions();
    return !error && (bits & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none;
  } catch (...) {
    return false;
  }
}

std::string PortableFileSystem::ReadBytes(const std::string& path, std::int64_t offset,
                                          std::size_t count) noexcept {
  try {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    std::string bytes(count, '\0');
    if (!in.seekg(offset)) {
      return {};
    }
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
  } catch (...) {
    return {};
  }
}

void PortableFileSystem::WaitPastTimeStamp(const std::string& path) noexcept {
  try {
    // Linux stamps with a clock that moves in ticks of up to 10 ms, Windows of about 16 ms.
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds kTick = 20ms;
    std::error_code error;
    std::filesystem::file_time_type written = std::filesystem::last_write_time(PathFromUtf8(path), error);
    if (error) {
      return;
    }
    if (written.time_since_epoch() % std::chrono::seconds(1) ==
        std::filesystem::file_time_type::duration::zero()) {
      written +=
          1s;  // a runtime that reports whole seconds only: the write may have come up to a second later
    }
    const std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now();
    if (now < written + kTick) {
      std::this_thread::sleep_for(
          std::min<std::filesystem::file_time_type::duration>(written + kTick - now, kTick));
    }
  } catch (...) {
    // Only the wait is lost: a later write within the same tick may then go unseen.
  }
}

std::string PortableFileSystem::AbsolutePath(const std::string& path) noexcept {
  try {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(path), error);
    if (error) {
      return path;
    }
    return Utf8FromPath(absolute);
  } catch (...) {  // only an allocation can fail here
    return path;
  }
}

void PortableFileSystem::RemoveQuietly(const std::string& path) noexcept {
  try {
    std::error_code error;
    std::filesystem::remove(PathFromUtf8(path), error);
  } catch (...) {
  }
}

void PortableFileSystem::RestrictToOwner(const std::string& path) noexcept {
  try {
    std::error_code ignored;
    std::filesystem::permissions(PathFromUtf8(path),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  } catch (...) {
  }
}

void PortableFileSystem::LetOwnerWrite(const std::string& path) noexcept {
  try {
    std::error_code ignored;
    std::filesystem::permissions(PathFromUtf8(path), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
  } catch (...) {
  }
}

RunLock PortableFileSystem::TakeRunLock(const std::string& database, RunLockUse use) noexcept {
  return RunLock::Take(database, use);
}

}  // namespace collegamenti::platform
