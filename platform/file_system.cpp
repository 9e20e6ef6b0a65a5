// PortableFileSystem: the file-system questions and steps that the C++ library answers alike on every
// operating system.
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

// The Failure for a library error met while giving `path` to `what` (a rename, a link).
Failure StepFailure(const std::error_code& error, const std::string& path, const std::string& detail) {
  if (error == std::errc::no_such_file_or_directory) {
    return {kFileNotFound,
            "File non trovato: " + Quoted(path) + ". " + detail + ": " + error.message() + "."};
  }
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
      error == std::errc::read_only_file_system) {
    return {kPermissionDenied,
            "Autorizzazione negata: " + Quoted(path) + ". " + detail + ": " + error.message() + "."};
  }
  if (error == std::errc::no_space_on_device) {
    return {kDiskFull, "Disco pieno: " + Quoted(path) + ". " + detail + ": " + error.message() + "."};
  }
  return {kPathFileAccessError, "Errore di accesso al percorso o al file: " + Quoted(path) + ". " + detail +
                                    ": " + error.message() + "."};
}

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
  return platform::AbsolutePath(path);
}

std::string PortableFileSystem::LinkTarget(const std::string& path) noexcept {
  return platform::LinkTarget(path);
}

void PortableFileSystem::RemoveQuietly(const std::string& path) noexcept {
  try {
    std::error_code error;
    std::filesystem::remove(PathFromUtf8(path), error);
  } catch (...) {
  }
}

void PortableFileSystem::Rename(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::rename(PathFromUtf8(from), PathFromUtf8(to), error);
  if (error) {
    throw StepFailure(error, from, "Impossibile rinominarlo in " + Quoted(to));
  }
}

void PortableFileSystem::Link(const std::string& existing, const std::string& new_name) {
  std::error_code error;
  std::filesystem::create_hard_link(PathFromUtf8(existing), PathFromUtf8(new_name), error);
  if (error) {
    throw StepFailure(error, existing, "Impossibile dargli il secondo nome " + Quoted(new_name));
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
