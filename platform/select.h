// Chooses the platform backend for this run: on Windows the Win32 one (win32/select.cpp); elsewhere the
// desktop one when a display is there (DISPLAY or WAYLAND_DISPLAY) and zenity or kdialog is on PATH (kdialog
// first under KDE), otherwise the console one (desktop/select.cpp: the desktop backend is the one that knows
// when to fall back to the console).
#pragma once

#include <memory>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace collegamenti::platform {

// The backend for this process. `argc`/`argv` are main's; backends that read the raw command line from
// the system itself ignore them. `files` is the process's one file system, which a backend's dialog asks
// whether a chosen file exists; it must outlive the platform. Never throws: a backend that cannot be set
// up falls back to the console.
std::unique_ptr<Platform> CreatePlatform(FileSystem& files, int argc, char** argv);

}  // namespace collegamenti::platform
