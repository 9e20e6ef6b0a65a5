// The console backend, for terminals and for runs without a display: messages are written to standard
// error, the file-open dialog is a prompt answered by one line on standard input (a terminal or a pipe), and
// the wait cursor and the progress of a long step are one status line on standard error when that is a
// terminal.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/console/status_line.h"
#include "platform/posix/posix_platform.h"

namespace collegamenti::platform {

// The prompt that stands for the file-open dialog. It writes the title and the filter, then reads one line:
// an empty line or the end of input is a cancel; a name that is not an existing file (when the settings
// require one) is said so and asked again; a name without an extension takes DefaultExt when that file
// exists. The answer is made absolute, so a link made from it works from any folder.
class ConsoleDialog : public CommonDialog {
 public:
  // `files` answers whether a name is an existing file; it must outlive the dialog.
  ConsoleDialog(FileSystem& files, int input_fd, int output_fd)
      : files_(files), input_fd_(input_fd), output_fd_(output_fd) {}

 protected:
  // Throws Failure kDialogFailure when standard input cannot be read.
  std::optional<std::string> RunOpenDialog(const DialogSettings& settings) override;

 private:
  FileSystem& files_;
  int input_fd_;
  int output_fd_;
};

class ConsolePlatform : public PosixPlatform {
 public:
  // `input_fd` answers the dialog; `output_fd` receives prompts, messages and the spinner. `files` must
  // outlive the platform.
  ConsolePlatform(FileSystem& files, int argc, char** argv, int input_fd = 0, int output_fd = 2);
  ~ConsolePlatform() override;

  // Writes "collegamenti: " and the text, a carriage return shown as a line break. Throws Failure 75 when
  // the text cannot be written.
  void ShowMessage(const std::string& text) override;
  CommonDialog& FileDialog() override { return dialog_; }
  // Wait starts a spinner (only on a terminal); Default stops and erases it. Never fails.
  void SetMousePointer(MousePointer pointer) override;
  // "<step>... <percent> %", or "<step>..." when the percent is unknown, on the status line (only on a
  // terminal). Never fails.
  void ShowProgress(const std::string& step, int percent) override;
  // Blanks the status line. Never fails.
  void ClearProgress() override;

 private:
  void StopSpinner();

  int output_fd_;
  ConsoleDialog dialog_;
  StatusLine status_;
  std::atomic<bool> spinning_{false};
  std::thread spinner_;
};

// Writes all of `text` to `fd`, retrying on interruption. Returns false when the write failed.
bool WriteAll(int fd, const std::string& text);

}  // namespace collegamenti::platform
