#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>

#include "base/stop_request.h"

namespace collegamenti::platform {
namespace {

// The numbers the stop is recorded under: those of the POSIX signals of the same meaning, so that the exit
// status is the same on every platform.
constexpr int kInterruptSignal = 2;   // SIGINT
constexpr int kHangUpSignal = 1;      // SIGHUP
constexpr int kTerminateSignal = 15;  // SIGTERM

// Whether an action runs under the guard; a handler that must wait for its end polls it.
std::atomic<bool> action_running{false};
bool installed = false;

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI RecordStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      RequestStop(kInterruptSignal);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      RequestStop(event == CTRL_CLOSE_EVENT ? kHangUpSignal : kTerminateSignal);
      // The process ends when this returns: the action is given the time the system allows to reach
      // its end (some seconds), polled.
      for (int waited = 0; action_running.load() && waited < 30000; waited += 50) {
        Sleep(50);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopOnSignals::StopOnSignals() noexcept {
  action_running.store(true);
  installed = SetConsoleCtrlHandler(RecordStop, TRUE) != 0;
}

StopOnSignals::~StopOnSignals() {
  if (installed) {
    SetConsoleCtrlHandler(RecordStop, FALSE);
    installed = false;
  }
  action_running.store(false);
}

}  // namespace collegamenti::platform
