#include "platform/select.h"

#include "platform/win32/win32_platform.h"

namespace collegamenti::platform {

// On Windows the raw command line comes from the system itself, so argc and argv are not needed, and the
// system's dialog checks the chosen file itself.
std::unique_ptr<Platform> CreatePlatform(FileSystem& /*files*/, int /*argc*/, char** /*argv*/) {
  return std::make_unique<win32::Win32Platform>();
}

}  // namespace collegamenti::platform
