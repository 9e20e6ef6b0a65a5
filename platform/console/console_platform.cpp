#include "platform/console/console_platform.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace collegamenti::platform {
namespace {

constexpr auto kSpinnerPeriod = std::chrono::milliseconds(120);

enum class LineRead { Line, EndOfInput, Unreadable };

// Reads one line byte by byte, so that nothing past the line is consumed from a shared pipe.
LineRead ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c;
    const ssize_t got = read(fd, &c, 1);
    if (got == 1) {
      if (c == '\n') {
        return LineRead::Line;
      }
      line.push_back(c);
    } else if (got == 0) {
      return line.empty() ? LineRead::EndOfInput : LineRead::Line;
    } else if (errno != EINTR) {
      return LineRead::Unreadable;
    }
  }
}

// "Archivi|*.IDL" as "Archivi (*.IDL)".
std::string DescribeFilter(const std::string& filter) {
  const std::size_t bar = filter.find('|');
  if (bar == std::string::npos) {
    return filter;
  }
  return filter.substr(0, bar) + " (" + filter.substr(bar + 1) + ")";
}

// `text` without the blanks (spaces and tabs) at either end.
std::string WithoutOuterBlanks(const std::string& text) {
  const std::string::size_type first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = write(fd, text.data() + written, text.size() - written);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    written += static_cast<std::size_t>(put);
  }
  return true;
}

std::optional<std::string> ConsoleDialog::RunOpenDialog(const DialogSettings& settings) {
  const bool must_exist = (settings.Flags & kFlagFileMustExist) != 0;
  WriteAll(output_fd_, settings.DialogTitle + "\n");
  for (;;) {
    WriteAll(output_fd_,
             DescribeFilter(settings.Filter) + " - percorso del file (riga vuota per annullare): ");
    std::string line;
    const LineRead read = ReadLine(input_fd_, line);
    if (read == LineRead::Unreadable) {
      // The picker shows the failure in a message of its own, which starts on a line of its own.
      const std::string cause = std::strerror(errno);
      WriteAll(output_fd_, "\n");
      throw Failure(kDialogFailure,
                    "Impossibile aprire la finestra di selezione del file: "
                    "lo standard input non è leggibile (" +
                        cause + ").");
    }
    if (isatty(input_fd_) == 0) {
      // A terminal echoes the answer and its line break; a pipe does not, so end the prompt's line here.
      WriteAll(output_fd_, "\n");
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (read == LineRead::EndOfInput || line.empty()) {
      return std::nullopt;
    }
    // A name without an extension takes the default one when that file exists.
    const auto with_extension = [this, &settings](const std::string& name) {
      if (!settings.DefaultExt.empty() && PathFromUtf8(name).extension().empty() &&
          files_.IsExistingFile(name + "." + settings.DefaultExt)) {
        return name + "." + settings.DefaultExt;
      }
      return name;
    };
    std::string name = with_extension(line);
    if (!files_.IsExistingFile(name)) {
      // Blanks copied along with a name: the name without them, when that is a file and the answer is not.
      const std::string trimmed = WithoutOuterBlanks(line);
      if (!trimmed.empty() && trimmed != line && files_.IsExistingFile(with_extension(trimmed))) {
        name = with_extension(trimmed);
      }
    }
    if (!must_exist || files_.IsExistingFile(name)) {
      return files_.AbsolutePath(name);
    }
    WriteAll(output_fd_, "Il file '" + line + "' non esiste. Verificare il nome e riprovare.\n");
  }
}

ConsolePlatform::ConsolePlatform(FileSystem& files, int argc, char** argv, int input_fd, int output_fd)
    : PosixPlatform(files, argc, argv),
      output_fd_(output_fd),
      dialog_(files, input_fd, output_fd),
      status_(output_fd) {}

ConsolePlatform::~ConsolePlatform() {
  StopSpinner();
  status_.Clear();
}

void ConsolePlatform::ShowMessage(const std::string& text) {
  // The status line would write over the message: it is blanked first, and the spinner resumes once the
  // message is out (a progress line comes back with the next step it reports).
  const bool was_spinning = spinning_;
  StopSpinner();
  status_.Clear();
  std::string shown = std::string(kApplicationTitle) + ": ";
  for (char c : text) {
    shown.push_back(c == '\r' ? '\n' : c);
  }
  shown.push_back('\n');
  const bool written = WriteAll(output_fd_, shown);
  const int write_error = errno;
  if (was_spinning) {
    SetMousePointer(MousePointer::Wait);
  }
  if (!written) {
    throw Failure(kPathFileAccessError,
                  "Impossibile mostrare il messaggio: " + std::string(std::strerror(write_error)) + ".");
  }
}

void ConsolePlatform::SetMousePointer(MousePointer pointer) {
  if (pointer != MousePointer::Wait) {
    StopSpinner();
    return;
  }
  if (spinning_ || !status_.OnTerminal()) {
    return;
  }
  spinning_ = true;
  spinner_ = std::thread([this] {
    static constexpr char kFrames[] = {'|', '/', '-', '\\'};
    for (std::size_t frame = 0; spinning_; ++frame) {
      status_.Show(std::string(1, kFrames[frame % 4]) + " Attendere...");
      std::this_thread::sleep_for(kSpinnerPeriod);
    }
    status_.Clear();
  });
}

void ConsolePlatform::ShowProgress(const std::string& step, int percent) {
  status_.Show(percent < 0 ? step + "..." : step + "... " + std::to_string(percent) + " %");
}

void ConsolePlatform::ClearProgress() {
  status_.Clear();
}

void ConsolePlatform::StopSpinner() {
  spinning_ = false;
  if (spinner_.joinable()) {
    spinner_.join();
  }
}

}  // namespace collegamenti::platform
