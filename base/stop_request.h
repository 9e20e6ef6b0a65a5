// The operator's request to stop the run (Ctrl-C, a termination signal, a closed console), as one flag of
// the process. The platform's signal handling sets it (platform/stop_signals.h), from a signal handler or
// a console control thread, so setting and reading it are lock-free and async-signal-safe; the long steps
// of the upkeep actions read it at the points where they can stop and leave everything as it was, and the
// run's end reads it for the exit status. Nothing here throws.
#pragma once

#include <atomic>

namespace collegamenti {

namespace stop_request_detail {
// The signal (or console event's number) of the first stop request; 0 while there is none.
inline std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop request is set from a signal handler");
}  // namespace stop_request_detail

// Records a stop request for `signal` (a positive number); only the first request is kept.
inline void RequestStop(int signal) noexcept {
  int none = 0;
  stop_request_detail::first_signal.compare_exchange_strong(none, signal > 0 ? signal : 1);
}

// True once a stop has been requested.
inline bool StopRequested() noexcept {
  return stop_request_detail::first_signal.load() != 0;
}

// The signal of the first stop request, 0 when there was none.
inline int StopSignal() noexcept {
  return stop_request_detail::first_signal.load();
}

// Forgets the request (for a run that starts afresh, and for tests).
inline void ClearStopRequest() noexcept {
  stop_request_detail::first_signal.store(0);
}

}  // namespace collegamenti
