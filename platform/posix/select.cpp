/*
 * Gives the caller sole ownership of a console backend built from main's arguments.
 */
#include "platform/select.h"

#include "platform/console/console_platform.h"

namespace collegamenti::platform {

std::unique_ptr<Platform> CreatePlatform(int argc, char** argv) {
  return std::make_unique<ConsolePlatform>(argc, argv);
}

}  // namespace collegamenti::platform
