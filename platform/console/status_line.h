// One line of status on a terminal, rewritten in place: the console's spinner and its progress line both
// draw on it. Each Show replaces what the line showed (a shorter text is padded so nothing of the longer one
// stays), and Clear blanks it and leaves the cursor at the start of the line, so that a message written next
// begins on a clean line. It writes nothing at all unless its descriptor is a terminal: pipes and files see
// only what the program writes there otherwise.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace collegamenti::platform {

class StatusLine {
 public:
  explicit StatusLine(int fd) : fd_(fd) {}
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Whether the descriptor is a terminal, asked of the system each time.
  bool OnTerminal() const;

  // Shows `text` (one line, a few dozen columns at most) in place of what the line showed. Writes nothing
  // when the text is already shown or the descriptor is not a terminal. Never fails: a line that cannot
  // be written is simply not shown.
  void Show(const std::string& text);

  // Blanks the line when something is shown; otherwise writes nothing. Never fails.
  void Clear();

  // Whether something is shown.
  bool Showing() const;

 private:
  int fd_;
  mutable std::mutex mutex_;  // the spinner draws from its own thread
  std::string shown_;
  std::size_t shown_columns_ = 0;
};

}  // namespace collegamenti::platform
