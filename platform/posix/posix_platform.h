// What the console and desktop backends share on POSIX systems: the raw command line rebuilt from argv (the
// arguments joined by one space, as the shell has already split them) and the file operations of
// platform/files.h.
#pragma once

#include <string>

#include "platform/platform.h"

namespace collegamenti::platform {

// argv[1..] joined by single spaces.
std::string JoinArguments(int argc, char** argv);

class PosixPlatform : public Platform {
 public:
  PosixPlatform(int argc, char** argv) : command_line_(JoinArguments(argc, argv)) {}

  std::string RawCommandLine() override { return command_line_; }
  void RemoveFile(const std::string& path) override;
  void CopyFileTo(const std::string& source, const std::string& destination) override;

 private:
  std::string command_line_;
};

}  // namespace collegamenti::platform
