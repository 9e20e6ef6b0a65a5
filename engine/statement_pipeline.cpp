#include "engine/statement_pipeline.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace collegamenti::engine::repair {
namespace {

// Statements go to the running thread in batches of about this size, and this much may be handed over
// ahead of it: the handing waits past that.
constexpr std::size_t kStatementsPerBatch = 128;
constexpr std::size_t kBytesPerBatch = std::size_t{1} << 20;
constexpr std::size_t kMostBatchesAhead = 64;
constexpr std::size_t kMostBytesAhead = std::size_t{32} << 20;

}  // namespace

void StatementPipeline::Start() noexcept {
  try {
    worker_ = std::thread([this] { RunBatches(); });
  } catch (const std::system_error&) {
    // No thread to be had: each statement is run as it is handed over.
  }
}

bool StatementPipeline::Hand(const char* sql) noexcept {
  if (!worker_.joinable()) {
    try {
      run_(sql);
      return true;
    } catch (...) {
      stopped_ = std::current_exception();
      return false;
    }
  }
  try {
    pending_.emplace_back(sql);
    pending_bytes_ += pending_.back().size();
    if (pending_.size() >= kStatementsPerBatch || pending_bytes_ >= kBytesPerBatch) {
      return HandPending();
    }
    return true;
  } catch (...) {
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!failed_) {
      stopped_ = std::current_exception();
      failed_ = true;
    }
    return false;
  }
}

// Passes the statements gathered so far to the writing thread, waiting while it is too far behind.
// False once writing has failed.
bool StatementPipeline::HandPending() {
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    queue_changed_.wait(lock, [this] {
      return failed_ || batches_.empty() ||
             (batches_.size() < kMostBatchesAhead && queued_bytes_ < kMostBytesAhead);
    });
    if (failed_) {
      pending_.clear();
      pending_bytes_ = 0;
      return false;
    }
    if (pending_.empty()) {
      return true;
    }
    queued_bytes_ += pending_bytes_;
    batches_.push_back(std::move(pending_));
  }
  pending_.clear();
  pending_bytes_ = 0;
  queue_changed_.notify_all();
  return true;
}

// The writing thread: runs what is handed over, in order, until told there is no more; the first
// failure is kept and ends it.
void StatementPipeline::RunBatches() noexcept {
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_changed_.wait(lock, [this] { return !batches_.empty() || no_more_; });
      if (batches_.empty() || abandoned_) {
        return;
      }
      batch = std::move(batches_.front());
      batches_.pop_front();
    }
    queue_changed_.notify_all();
    std::size_t bytes = 0;
    try {
      for (const std::string& sql : batch) {
        bytes += sql.size();
        run_(sql.c_str());
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!failed_) {
        stopped_ = std::current_exception();
        failed_ = true;
      }
      batches_.clear();
      queued_bytes_ = 0;
      queue_changed_.notify_all();
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(queue_mutex_);
      queued_bytes_ -= std::min(queued_bytes_, bytes);
    }
  }
}

// Ends the writing thread: once it has run what is left, or, when `abandon`, at once.
void StatementPipeline::Stop(bool abandon) noexcept {
  if (!worker_.joinable()) {
    return;
  }
  if (!abandon) {
    try {
      HandPending();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!failed_) {
        stopped_ = std::current_exception();
        failed_ = true;
      }
    }
  }
  {
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    no_more_ = true;
    abandoned_ = abandoned_ || abandon;
  }
  queue_changed_.notify_all();
  worker_.join();
}

}  // namespace collegamenti::engine::repair
