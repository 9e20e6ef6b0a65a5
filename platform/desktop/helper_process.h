// Running the desktop's dialog helpers as child processes: always with posix_spawnp and an argv array,
// never through a shell, so no path or text can change what runs. A modal helper is run to its end with its
// output collected; the busy indicator is a helper that lives while the program works and goes away when
// the program stops it or ends, whatever way it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/desktop/dialog_commands.h"

namespace collegamenti::platform {

// True when `program` names an executable file in a folder of PATH (the search posix_spawnp makes).
bool IsOnPath(const char* program);

// Runs `argv` to its end with standard input from /dev/null, and returns how it ended with its standard
// output and the end of its standard error (or /dev/null as standard error when `keep_diagnostics` is
// false). Collecting stops when the helper has ended, even if a process it started in the background still
// holds its output open. Never throws; a start that fails is reported in `spawn_error`.
HelperOutcome RunHelper(const std::vector<std::string>& argv, bool keep_diagnostics = true);

// A busy indicator on the screen, owned by this object: move-only, closed by Stop or by the destructor.
// zenity's indicator reads a pipe of ours as its standard input and closes itself when the pipe ends, which
// the system does when this process dies, by any signal. kdialog's indicator runs detached, so a small
// watcher process of ours holds such a pipe instead and closes the indicator over D-Bus when it ends.
class BusyIndicator {
 public:
  BusyIndicator() = default;
  BusyIndicator(BusyIndicator&& other) noexcept;
  BusyIndicator& operator=(BusyIndicator&& other) noexcept;
  BusyIndicator(const BusyIndicator&) = delete;
  BusyIndicator& operator=(const BusyIndicator&) = delete;
  ~BusyIndicator() { Stop(); }

  // Shows the indicator of `helper`; `program` replaces argv[0] when not empty. Throws Failure
  // kDialogFailure when the helper cannot be started.
  static BusyIndicator Start(DialogHelper helper, const std::string& program = {});

  bool Running() const noexcept { return child_ > 0; }

  // Closes the indicator and waits for the process of ours that kept it. Never throws.
  void Stop() noexcept;

 private:
  pid_t child_ = -1;  // zenity itself, or the watcher of a kdialog indicator
  int pipe_ = -1;     // the write end the child reads until it ends
  bool zenity_ = false;
};

}  // namespace collegamenti::platform
