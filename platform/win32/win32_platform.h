// The Win32 backend of the platform: the system's open dialog (GetOpenFileNameW), MessageBoxW with OK only
// and no icon, the wait and arrow cursors and the raw command line from GetCommandLineW. All text crosses the
// Win32 boundary as UTF-16 and is UTF-8 inside.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace collegamenti::platform::win32 {

// The open dialog. Flags are passed to the system as given (they are the OPENFILENAME values), except the
// ones that need a hook, a template or a multiple-name result this backend does not have. The process's
// current folder is kept as it was before the dialog, so that a relative path given on the command line
// still names the same file afterwards.
class Win32Dialog : public CommonDialog {
 protected:
  // Throws Failure kDialogFailure, with the dialog's extended error code in the text, when the dialog
  // could not be shown, the chosen name did not fit its buffer (32,767 characters, the longest path
  // Windows has) or holds an unpaired surrogate (Utf8FromSystemName); std::nullopt on a cancel.
  std::optional<std::string> RunOpenDialog(const DialogSettings& settings) override;
};

class Win32Platform : public Platform {
 public:
  // The text after the program's name in GetCommandLineW, as UTF-8. Throws Failure 75 when it holds an
  // unpaired surrogate (Utf8FromSystemName), which would otherwise name another file.
  std::string RawCommandLine() override;

  // MessageBoxW with no owner, MB_OK and the application's title. Throws Failure 5 when no box could be
  // shown.
  void ShowMessage(const std::string& text) override;

  CommonDialog& FileDialog() override { return dialog_; }

  // IDC_WAIT for Wait, IDC_ARROW for Default. Throws Failure 5 when the cursor cannot be loaded.
  void SetMousePointer(MousePointer pointer) override;

 private:
  Win32Dialog dialog_;
};

}  // namespace collegamenti::platform::win32
