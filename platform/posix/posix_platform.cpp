/*
 * Joins the arguments after argv[0] with single spaces; with argc 0 or 1 the result is empty.
 */
#include "platform/posix/posix_platform.h"

namespace collegamenti::platform {

std::string JoinArguments(int argc, char** argv) {
  std::string joined;
  for (int index = 1; index < argc; ++index) {
    if (index > 1) {
      joined.push_back(' ');
    }
    joined += argv[index];
  }
  return joined;
}

}  // namespace collegamenti::platform
