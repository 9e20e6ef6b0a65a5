/*
 * Makes UTF-8 paths absolute and tests for regular files without throwing: a failure yields the
 * path as given, or false.
 */
#include <system_error>

#include "platform/files.h"

namespace collegamenti::platform {

std::string AbsolutePath(const std::string& path) noexcept {
  try {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(path), error);
    if (error) {
      return path;
    }
    const std::u8string text = absolute.u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {  // only an allocation can fail here
    return path;
  }
}

bool IsExistingFile(const std::string& path) noexcept {
  try {
    std::error_code ignored;
    // Follows symbolic links, so a link to a file counts; a folder, a missing path or an error
    // gives false.
    return std::filesystem::is_regular_file(PathFromUtf8(path), ignored);
  } catch (...) {
    return false;
  }
}

}  // namespace collegamenti::platform
