// Ctrl-C and its kin turned into a stop request (base/stop_request.h) for as long as an upkeep action
// runs, so that the action stops at its next safe point instead of dying with files half made.
//
// On POSIX, SIGINT, SIGTERM and SIGHUP: the handler only records the signal, and calls interrupted by it
// are restarted. A signal ignored when the program started (a job started in the background, nohup) stays
// ignored. On Windows, the console's Ctrl-C and Ctrl-Break (recorded as SIGINT), its closing (SIGHUP), and
// logoff or shutdown (SIGTERM), where the program has a console at all; on a close, logoff or shutdown,
// which end the process when the handler returns, the handler waits for the action to end first, as long
// as the system lets it. Further signals while the action runs are recorded no more than the first: the
// action decides when it can stop. When the guard goes, the dispositions the program had come back, so
// that a signal after the action has ended acts as it always does.
#pragma once

namespace collegamenti::platform {

class StopOnSignals {
 public:
  // Installs the handlers. Never throws: a handler that cannot be installed leaves that signal as it was.
  StopOnSignals() noexcept;
  // Puts back what was there before.
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
};

}  // namespace collegamenti::platform
