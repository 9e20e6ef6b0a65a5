#include "platform/console/status_line.h"

#include <unistd.h>

#include "platform/console/console_platform.h"

namespace collegamenti::platform {
namespace {

// Columns a UTF-8 text takes on a terminal, one a character: the program's texts have no wide characters.
std::size_t ColumnsOf(const std::string& text) {
  std::size_t columns = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++columns;
    }
  }
  return columns;
}

}  // namespace

bool StatusLine::OnTerminal() const {
  return isatty(fd_) != 0;
}

void StatusLine::Show(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if ((!shown_.empty() && text == shown_) || !OnTerminal()) {
    return;
  }
  const std::size_t columns = ColumnsOf(text);
  std::string line = "\r" + text;
  if (columns < shown_columns_) {
    // Blanks the rest of the longer text, then comes back to the end of this one.
    line.append(shown_columns_ - columns, ' ');
    line.append(shown_columns_ - columns, '\b');
  }
  WriteAll(fd_, line);
  shown_ = text;
  shown_columns_ = columns;
}

void StatusLine::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (shown_.empty()) {
    return;
  }
  WriteAll(fd_, "\r" + std::string(shown_columns_, ' ') + "\r");
  shown_.clear();
  shown_columns_ = 0;
}

bool StatusLine::Showing() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !shown_.empty();
}

}  // namespace collegamenti::platform
