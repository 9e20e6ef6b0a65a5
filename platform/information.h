// Where the answers to --help and --version go: the output of the terminal or the script that asked. On
// POSIX that is standard output. On Windows, where the program is a GUI program with no console of its
// own, it is a redirected standard output when there is one, else the console of the program that started
// this one (a prompt), and else, started from a shortcut or Explorer, a message box.
#pragma once

#include <string>

namespace collegamenti::platform {

// Writes `text` (UTF-8, lines ending in "\n") where the operator who asked reads it. Returns false when it
// could be written nowhere. Never throws.
bool WriteInformation(const std::string& text) noexcept;

}  // namespace collegamenti::platform
