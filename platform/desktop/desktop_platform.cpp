#include "platform/desktop/desktop_platform.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace collegamenti::platform {
namespace {

std::vector<std::string> WithProgram(std::vector<std::string> argv, const std::string& program) {
  if (!program.empty()) {
    argv[0] = program;
  }
  return argv;
}

void WriteToStandardError(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = write(2, text.data() + written, text.size() - written);
    if (put <= 0) {
      return;
    }
    written += static_cast<std::size_t>(put);
  }
}

}  // namespace

void RunMessageBox(const DesktopHelpers& helpers, const std::string& text) {
  const HelperOutcome outcome =
      RunHelper(WithProgram(MessageCommand(helpers.dialogs, text), helpers.program));
  if (std::optional<std::string> fault = HelperFault(helpers.dialogs, outcome)) {
    throw Failure(kDialogFailure, "Impossibile mostrare il messaggio: " + *fault);
  }
}

std::optional<std::string> DesktopDialog::RunOpenDialog(const DialogSettings& settings) {
  DialogSettings shown = settings;
  for (;;) {
    const HelperOutcome outcome =
        RunHelper(WithProgram(OpenDialogCommand(helpers_.dialogs, shown), helpers_.program));
    DialogAnswer answer = ReadDialogAnswer(helpers_.dialogs, outcome);
    answer.text = answer.end == DialogEnd::Chosen ? files_.AbsolutePath(answer.text) : answer.text;
    if (answer.end == DialogEnd::Failed) {
      // The picker shows this failure in a message (on standard error when no box can be shown either).
      throw Failure(kDialogFailure, "Impossibile aprire la finestra di selezione del file: " + answer.text);
    }
    if (answer.end == DialogEnd::Cancelled) {
      return std::nullopt;
    }
    if (std::optional<std::string> accepted = AcceptChosenName(
            answer.text, settings, [this](const std::string& name) { return files_.IsExistingFile(name); })) {
      return accepted;
    }
    try {
      RunMessageBox(helpers_, answer.text + "\rFile non trovato. Controllare il nome del file e riprovare.");
    } catch (const Failure& failure) {
      throw Failure(kDialogFailure,
                    "Impossibile aprire la finestra di selezione del file: " + failure.Description());
    }
    // Open again where the operator was.
    shown.FileName = answer.text;
  }
}

DesktopPlatform::DesktopPlatform(FileSystem& files, int argc, char** argv, DesktopHelpers helpers)
    : PosixPlatform(files, argc, argv), helpers_(std::move(helpers)), dialog_(files, helpers_) {}

void DesktopPlatform::ShowMessage(const std::string& text) {
  // The busy indicator would cover the box or take its focus, and while the box is up the program waits for
  // the operator: the indicator is put away meanwhile and comes back afterwards.
  const bool was_busy = busy_.Running();
  busy_.Stop();
  const auto resume_busy = [&] {
    if (was_busy) {
      try {
        busy_ = BusyIndicator::Start(helpers_.busy, helpers_.program);
      } catch (const Failure&) {
        // The message has been shown; a busy indicator that cannot come back is no failure of it.
      }
    }
  };
  try {
    RunMessageBox(helpers_, text);
  } catch (const Failure&) {
    WriteToStandardError(std::string(kApplicationTitle) + ": " + WithLineBreaks(text) + "\n");
    resume_busy();
    throw;
  }
  resume_busy();
}

void DesktopPlatform::SetMousePointer(MousePointer pointer) {
  if (pointer != MousePointer::Wait) {
    busy_.Stop();
    return;
  }
  if (!busy_.Running()) {
    busy_ = BusyIndicator::Start(helpers_.busy, helpers_.program);
  }
}

}  // namespace collegamenti::platform
