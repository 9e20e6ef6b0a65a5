/*
 * Routes three signals to RequestStop while a guard lives, then restores what it replaced. The
 * saved dispositions are shared by the whole process, so guards must not overlap: a second would
 * save RecordStop as the previous handler.
 */
#include "platform/stop_signals.h"

#include <signal.h>

#include "base/stop_request.h"

namespace collegamenti::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCount = static_cast<int>(sizeof kSignals / sizeof kSignals[0]);

// What each signal did before the guard, and whether the guard replaced it.
struct sigaction previous[kCount];
bool replaced[kCount] = {};

extern "C" void RecordStop(int signal) {
  RequestStop(signal);
}

}  // namespace

StopOnSignals::StopOnSignals() noexcept {
  for (int i = 0; i < kCount; ++i) {
    replaced[i] = false;
    struct sigaction current {};
    // The null action only queries; skipping an ignored signal leaves replaced false, so the
    // destructor does not touch it either.
    if (sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = RecordStop;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    replaced[i] = sigaction(kSignals[i], &handler, &previous[i]) == 0;
  }
}

StopOnSignals::~StopOnSignals() {
  for (int i = 0; i < kCount; ++i) {
    if (replaced[i]) {
      sigaction(kSignals[i], &previous[i], nullptr);
      replaced[i] = false;
    }
  }
}

}  // namespace collegamenti::platform
