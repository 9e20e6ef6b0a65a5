#include "engine/file_steps.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "engine/errors.h"
#include "engine/sqlite.h"
#include "platform/files.h"
#include "platform/text.h"

namespace collegamenti::engine {

void TakeExclusiveUse(Connection& connection) {
  // In exclusive locking mode a connection keeps every lock it has taken until it closes; an exclusive
  // transaction takes the strongest one at once, or fails (after the busy timeout) while anyone else holds
  // any lock on the file.
  connection.Execute("PRAGMA main.locking_mode = EXCLUSIVE");
  connection.Execute("BEGIN EXCLUSIVE");
  connection.Execute("COMMIT");
}

std::string JournalModeOf(const Connection& connection) {
  Statement mode(connection, "PRAGMA main.journal_mode");
  return platform::LowerCaseAscii(mode.Step() ? mode.Text(0) : std::string());
}

std::vector<std::string> IntegrityProblems(const Connection& connection, const char* pragma) {
  std::vector<std::string> problems;
  try {
    Statement check(connection, std::string("PRAGMA main.") + pragma + "(1000)");
    while (check.Step()) {
      const std::string row = check.Text(0);
      std::string::size_type start = 0;
      while (start <= row.size()) {
        const std::string::size_type end = std::min(row.find('\n', start), row.size());
        const std::string line = row.substr(start, end - start);
        if (!line.empty() && line != "ok" && line.rfind("*** in database ", 0) != 0) {
          problems.push_back(line);
        }
        start = end + 1;
      }
    }
  } catch (const Failure& failure) {
    if (failure.Number() != kDatabaseDamaged && failure.Number() != kDiskOrNetworkError) {
      throw;
    }
    problems.push_back(failure.Description());
  }
  return problems;
}

int CreateNewEmptyFile(const std::string& path) noexcept {
  try {
    const std::filesystem::path file = platform::PathFromUtf8(path);
#ifdef _WIN32
    const int created =
        _wopen(file.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (created < 0) {
      return errno;
    }
    return _close(created) == 0 ? 0 : errno;
#else
    const int created = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (created < 0) {
      return errno;
    }
    return ::close(created) == 0 ? 0 : errno;
#endif
  } catch (...) {
    return ENOMEM;
  }
}

bool CopyModeAndOwner(const std::string& model, const std::string& target) noexcept {
  try {
    std::error_code error;
    const std::filesystem::path from = platform::PathFromUtf8(model);
    const std::filesystem::path to = platform::PathFromUtf8(target);
    const std::filesystem::file_status status = std::filesystem::status(from, error);
    if (error) {
      return false;
    }
    std::filesystem::permissions(to, status.permissions() & std::filesystem::perms::all,
                                 std::filesystem::perm_options::replace, error);
    if (error) {
      return false;
    }
#ifndef _WIN32
    struct stat owner {};
    if (::stat(model.c_str(), &owner) == 0 && ::chown(target.c_str(), owner.st_uid, owner.st_gid) != 0) {
      // Only a privileged process may give a file away; the new file then stays with whoever made it.
    }
#endif
    return true;
  } catch (...) {
    return false;
  }
}

bool PathTaken(const std::string& path) noexcept {
  try {
    std::error_code error;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(platform::PathFromUtf8(path), error);
    return status.type() != std::filesystem::file_type::not_found;
  } catch (...) {
    return true;
  }
}

bool FolderOfExists(const std::string& path) noexcept {
  try {
    std::error_code error;
    std::filesystem::path folder = platform::PathFromUtf8(path).parent_path();
    if (folder.empty()) {
      folder = ".";
    }
    return std::filesystem::is_directory(folder, error);
  } catch (...) {
    return false;
  }
}

void RemoveQuietly(const std::string& path) noexcept {
  try {
    std::error_code error;
    std::filesystem::remove(platform::PathFromUtf8(path), error);
  } catch (...) {
  }
}

std::string NonUriPath(const std::string& path) {
  const std::string absolute = platform::AbsolutePath(path);
  return absolute.rfind("file:", 0) == 0 ? "./" + absolute : absolute;
}

}  // namespace collegamenti::engine
