// The desktop backend for Linux and the BSDs: the desktop's own file-open dialog and message box through
// zenity or kdialog, and a pulsating busy indicator for the wait cursor. The raw command line is the shared
// POSIX one; the file system, which the dialog asks whether a chosen file exists, is the one handed to it.
#pragma once

#include <string>

#include "platform/desktop/dialog_commands.h"
#include "platform/desktop/helper_process.h"
#include "platform/posix/posix_platform.h"

namespace collegamenti::platform {

// The helper programs of a desktop session. `program` replaces the program name of every command when it
// is not empty (a test runs a stand-in this way).
struct DesktopHelpers {
  DialogHelper dialogs = DialogHelper::Zenity;
  DialogHelper busy = DialogHelper::Zenity;
  std::string program;
};

// The file-open dialog: the helper's file chooser with the settings mapped one by one. A name it returns
// that must exist and does not (after DefaultExt is tried) is said so in a message box and the dialog opens
// again, as the system dialogs do.
class DesktopDialog : public CommonDialog {
 public:
  // `files` answers whether a chosen name is an existing file; it must outlive the dialog.
  DesktopDialog(FileSystem& files, const DesktopHelpers& helpers) : files_(files), helpers_(helpers) {}

 protected:
  // Throws Failure kDialogFailure when the helper cannot be started, is killed, cannot reach the display or
  // ends with a status that is not an answer.
  std::optional<std::string> RunOpenDialog(const DialogSettings& settings) override;

 private:
  FileSystem& files_;
  const DesktopHelpers& helpers_;
};

class DesktopPlatform : public PosixPlatform {
 public:
  // `files` must outlive the platform.
  DesktopPlatform(FileSystem& files, int argc, char** argv, DesktopHelpers helpers);
  ~DesktopPlatform() override = default;

  // The message box, with the busy indicator put away while it is up. When it cannot be shown the text is
  // written to standard error, so it is not lost, and Failure kDialogFailure is thrown.
  void ShowMessage(const std::string& text) override;
  CommonDialog& FileDialog() override { return dialog_; }
  // Wait shows the busy indicator (once); Default closes it. Throws Failure kDialogFailure when the
  // indicator cannot be started.
  void SetMousePointer(MousePointer pointer) override;

 private:
  DesktopHelpers helpers_;
  DesktopDialog dialog_;
  BusyIndicator busy_;  // last member: closed first when the platform goes
};

// Runs the message box of `helpers` for `text`. Throws Failure kDialogFailure when it cannot be shown.
void RunMessageBox(const DesktopHelpers& helpers, const std::string& text);

}  // namespace collegamenti::platform
