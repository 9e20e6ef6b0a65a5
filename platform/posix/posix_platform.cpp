#include "platform/posix/posix_platform.h"

#include "platform/file_system.h"
#include "platform/files.h"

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

void PosixPlatform::RemoveFile(const std::string& path) {
  SystemFileSystem().Remove(path);
}

void PosixPlatform::CopyFileTo(const std::string& source, const std::string& destination) {
  SystemFileSystem().LinkOrCopyDurably(source, destination);
}

}  // namespace collegamenti::platform
