// A path from UTF-8 text and back, for the code inside platform/ (and the tests) that hands paths to the C++
// library; with it the runtime's file-system numbers of file_system.h. Rooms above platform/ reach files
// only through a FileSystem and include file_system.h, never this header.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace collegamenti::platform {

// A path from UTF-8 text, whatever the platform's own path encoding.
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A path's UTF-8 text, whatever the platform's own path encoding.
inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace collegamenti::platform
