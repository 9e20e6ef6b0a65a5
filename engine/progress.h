// How the engine's long steps tell a ProgressReport how far they are: one call for a stage whose amount of
// work is unknown, and a meter for a stage that counts its work (bytes written, pages stepped over). The
// meter looks at the clock only, and reports only when a tenth of a second has passed and the percent has
// moved, so a loop may ask it at every turn for next to nothing.
//
// A loop that counts, such as the recovery's steps over a file's pages:
//
//   StageMeter meter(progress, Stage::Recovering, page_count);
//   while (...) { ...; if (meter.Due()) meter.Report(pages_done); }
//   meter.Finish();
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/engine.h"

namespace collegamenti::engine {

// Tells `progress` (if it is set) that `stage` is at `percent` (-1 unknown). Whatever it throws is ignored.
void ReportProgress(const ProgressReport& progress, Stage stage, int percent = -1) noexcept;

class StageMeter {
 public:
  // Starts `stage`: reports 0 %, or -1 when `total` (the amount of work, in any unit) is not positive.
  StageMeter(const ProgressReport& progress, Stage stage, std::int64_t total) noexcept;
  StageMeter(const StageMeter&) = delete;
  StageMeter& operator=(const StageMeter&) = delete;

  // True when there is someone to tell and the last report is a tenth of a second old: the caller may then
  // measure how much is done and Report it. One read of a monotonic clock.
  bool Due() const noexcept;

  // Reports `done` of the total as a percent, at most 99 until Finish: the total is an estimate, and only
  // the end of the stage is 100 %. Nothing when the total is unknown or the percent has not moved.
  void Report(std::int64_t done) noexcept;

  // Reports 100 %.
  void Finish() noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);

  const ProgressReport& progress_;
  Stage stage_;
  std::int64_t total_;
  int percent_;
  Clock::time_point last_;
};

}  // namespace collegamenti::engine
