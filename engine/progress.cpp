/*
 * Turns counts of work into percents for a callback whose exceptions stop here, so a failing
 * display cannot end the work.
 */
#include "engine/progress.h"

#include <algorithm>

namespace collegamenti::engine {

void ReportProgress(const ProgressReport& progress, Stage stage, int percent) noexcept {
  if (!progress) {
    return;
  }
  try {
    progress(stage, percent);
  } catch (...) {
    // Progress that cannot be shown is not shown; the work goes on.
  }
}

// The meter keeps a reference to `progress`, which must outlive it.
StageMeter::StageMeter(const ProgressReport& progress, Stage stage, std::int64_t total) noexcept
    : progress_(progress), stage_(stage), total_(total), percent_(total > 0 ? 0 : -1), last_(Clock::now()) {
  ReportProgress(progress_, stage_, percent_);
}

bool StageMeter::Due() const noexcept {
  return progress_ && total_ > 0 && Clock::now() - last_ >= kInterval;
}

void StageMeter::Report(std::int64_t done) noexcept {
  if (!progress_ || total_ <= 0) {
    return;
  }
  // Restarts the wait even when the percent stays the same, so Due spaces out the caller's
  // measuring too.
  last_ = Clock::now();
  // With total 200, done 3 gives 300 / 200 = 1; done 250 is clamped to 200, gives 100, and is sent
  // as 99.
  const std::int64_t share = std::clamp<std::int64_t>(done, 0, total_) * 100 / total_;
  const int percent = static_cast<int>(std::min<std::int64_t>(share, 99));
  if (percent != percent_) {
    percent_ = percent;
    ReportProgress(progress_, stage_, percent_);
  }
}

void StageMeter::Finish() noexcept {
  percent_ = 100;
  ReportProgress(progress_, stage_, percent_);
}

}  // namespace collegamenti::engine
