// The run's lock-wait budget and the pauses of one wait (lock_wait.h).
#include "platform/lock_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/stop_request.h"

namespace collegamenti::platform {
namespace {

// The budget still unspent, in milliseconds.
std::atomic<int> lock_wait_left{kLockWaitBudgetMilliseconds};

// Short pauses first, so that a lock let go at once costs little, then longer ones that cost less work.
constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kCount = static_cast<int>(sizeof kPauses / sizeof kPauses[0]);

}  // namespace

void RenewLockWaitBudget() noexcept {
  lock_wait_left.store(kLockWaitBudgetMilliseconds);
}

bool PauseForLock(int calls) noexcept {
  if (StopRequested()) {
    return false;  // the operator is not kept waiting
  }
  int waited = 0;
  for (int call = 0; call < std::min(calls, kCount); ++call) {
    waited += kPauses[call];
  }
  if (calls > kCount) {
    waited += (calls - kCount) * kPauses[kCount - 1];
  }
  if (waited >= kLockWaitMilliseconds) {
    return false;
  }
  const int pause =
      std::min(calls < kCount ? kPauses[calls] : kPauses[kCount - 1], kLockWaitMilliseconds - waited);
  int left = lock_wait_left.load();
  do {
    if (left < pause) {
      return false;
    }
  } while (!lock_wait_left.compare_exchange_weak(left, left - pause));
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  return true;
}

}  // namespace collegamenti::platform
