// The POSIX choice between the desktop backend and the console one. It lives with the desktop backend, the
// one that knows when it cannot serve: the sub-rooms of platform/ then include one way only, desktop/ ->
// console/ -> posix/ (tests/check_includes.sh).
#include "platform/select.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/console/console_platform.h"
#include "platform/desktop/desktop_platform.h"

namespace collegamenti::platform {
namespace {

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

std::unique_ptr<Platform> CreatePlatform(FileSystem& files, int argc, char** argv) {
  try {
    if (const std::optional<DialogHelper> helper = ChooseDialogHelper(Environment, IsOnPath)) {
      DesktopHelpers helpers;
      helpers.dialogs = *helper;
      // zenity's busy indicator goes away by itself when this process ends, so it is preferred wherever
      // zenity is installed, under KDE too.
      helpers.busy = IsOnPath("zenity") ? DialogHelper::Zenity : *helper;
      return std::make_unique<DesktopPlatform>(files, argc, argv, std::move(helpers));
    }
  } catch (...) {
    // Fall back to the console below.
  }
  return std::make_unique<ConsolePlatform>(files, argc, argv);
}

}  // namespace collegamenti::platform
