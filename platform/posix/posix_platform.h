// What the console and desktop backends share on POSIX systems: the raw command line rebuilt from argv (the
// arguments joined by one space, as the shell has already split them) and the file system their dialogs
// ask whether a chosen file exists.
#pragma once

#include <string>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace collegamenti::platform {

// argv[1..] joined by single spaces.
std::string JoinArguments(int argc, char** argv);

class PosixPlatform : public Platform {
 public:
  // `files` must outlive the platform.
  PosixPlatform(FileSystem& files, int argc, char** argv)
      : files_(files), command_line_(JoinArguments(argc, argv)) {}

  std::string RawCommandLine() override { return command_line_; }

 protected:
  FileSystem& Files() const noexcept { return files_; }

 private:
  FileSystem& files_;
  std::string command_line_;
};

}  // namespace collegamenti::platform
