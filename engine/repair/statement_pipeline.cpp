#include "engine/repair/statement_pipeline.h"

#include <algorithm>
#include <cstring>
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
// Buffers of batches that have run kept for the next ones.
constexpr std::size_t kSpareBatches = 4;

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
    pending_.text.append(sql, std::strlen(sql) + 1);
    ++pending_.count;
    if (pending_.count >= kStatementsPerBatch || pending_.text.size() >= kBytesPerBatch) {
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
      pending_ = Batch();
      return false;
    }
    if (pending_.count == 0) {
      return true;
    }
    queued_bytes_ += pending_.text.size();
    batches_.push_back(std::move(pending_));
    pending_ = Batch();
    if (!spare_.empty()) {
      pending_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  queue_changed_.notify_all();
  return true;
}

void StatementPipeline::RunBatch(const Batch& batch) {
  const char* sql = batch.text.data();
  for (std::size_t i = 0; i < batch.count; ++i) {
    run_(sql);
    sql += std::strlen(sql) + 1;
  }
}

void StatementPipeline::Recycle(Batch&& batch) {
  const std::lock_guard<std::mutex> lock(queue_mutex_);
  queued_bytes_ -= std::min(queued_bytes_, batch.text.size());
  if (spare_.size() < kSpareBatches) {
    batch.text.clear();  // the buffer stays
    batch.count = 0;
    spare_.push_back(std::move(batch));
  }
}

// The writing thread: runs what is handed over, in order, until told there is no more; the first
// failure is kept and ends it.
void StatementPipeline::RunBatches() noexcept {
  for (;;) {
    Batch batch;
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
    try {
      RunBatch(batch);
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
    Recycle(std::move(batch));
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
