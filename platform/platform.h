// What the program needs of the windowing platform and the process: a message box with an OK button only,
// the system's file-open dialog, the application-wide mouse pointer, the raw command-line text, and the
// progress of a long step where a backend can show it. Files are reached through platform/file_system.h. One
// interface, three backends (win32/, desktop/, console/) and a fake for tests.
//
// Names avoid the Win32 macros (GetCommandLine, MessageBox, DeleteFile, CopyFile): a macro would rename a
// definition in one translation unit and not in the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error_state.h"

namespace collegamenti::platform {

// The one word that is the executable's base name and every message box's title.
inline constexpr const char* kApplicationTitle = "collegamenti";

// Values of the application-wide mouse pointer.
enum class MousePointer : std::int32_t { Default = 0, Wait = 11 };

// The number of the failure thrown when a file-open dialog cannot be opened at all.
inline constexpr std::int32_t kDialogFailure = 32752;

// Open-dialog flags, with the values of the Win32 OPENFILENAME flags.
inline constexpr std::int32_t kFlagHideReadOnly = 0x4;
inline constexpr std::int32_t kFlagFileMustExist = 0x1000;

// The settings of a file-open dialog, as the picker fills them in.
struct DialogSettings {
  std::string DefaultExt;   // extension added to a typed name that has none (without the dot)
  std::string DialogTitle;  // the dialog's title bar
  std::string Filter;       // "description|pattern", one entry
  std::int32_t Flags = 0;   // kFlag* bits
  std::string FileName;     // the preset, and after a choice the full path chosen
};

// The file-open dialog control on the program's window (the common dialog). Each property write, the
// opening and the read of the chosen name are separate operations, because each of them can fail and the
// picker treats a failure differently depending on which one it was.
class CommonDialog {
 public:
  virtual ~CommonDialog() = default;

  // Property writes. A backend may refuse a value by throwing Failure.
  virtual void SetDefaultExt(const std::string& value) { settings_.DefaultExt = value; }
  virtual void SetDialogTitle(const std::string& value) { settings_.DialogTitle = value; }
  virtual void SetFilter(const std::string& value) { settings_.Filter = value; }
  virtual void SetFlags(std::int32_t value) { settings_.Flags = value; }
  virtual void SetFileName(const std::string& value) { settings_.FileName = value; }

  // Shows the modal open dialog. On a choice, FileName becomes the full path chosen; on a cancel it keeps
  // its preset. Throws Failure when the dialog cannot be opened at all (no helper, no display, no input).
  virtual void ShowOpen() {
    if (std::optional<std::string> chosen = RunOpenDialog(settings_)) {
      settings_.FileName = *chosen;
    }
  }

  // The chosen name. Throws Failure if it cannot be read.
  virtual std::string FileName() const { return settings_.FileName; }

  const DialogSettings& Settings() const noexcept { return settings_; }

 protected:
  // The backend's dialog: the chosen full path, std::nullopt when the operator cancelled. Throws Failure
  // when the dialog could not be opened.
  virtual std::optional<std::string> RunOpenDialog(const DialogSettings& settings) = 0;

 private:
  DialogSettings settings_;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The text of the command line after the program's name, exactly as the platform hands it over.
  virtual std::string RawCommandLine() = 0;

  // A modal message box with an OK button only, no icon and kApplicationTitle as its title. A carriage
  // return in `text` is a line break. Throws Failure if the box cannot be shown.
  virtual void ShowMessage(const std::string& text) = 0;

  // The file-open dialog control of the program's window.
  virtual CommonDialog& FileDialog() = 0;

  // Switches the application-wide mouse pointer. Throws Failure if it cannot be changed.
  virtual void SetMousePointer(MousePointer pointer) = 0;

  // Shows which step of a long piece of work is running (`step`, a few words) and how much of it is done
  // (`percent`, 0 to 100, or -1 when that is not known), in place of the progress shown before. Only the
  // console shows it, on a terminal; the other backends show nothing. Never throws Failure: progress that
  // cannot be shown is not shown.
  virtual void ShowProgress(const std::string& /*step*/, int /*percent*/) {}

  // Removes the progress shown, if any. Never throws Failure.
  virtual void ClearProgress() {}
};

}  // namespace collegamenti::platform
