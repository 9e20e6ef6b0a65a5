// Runs statements in order on a thread of its own, or inline when no thread can be had. The statements
// are handed over by one thread (the recovery's) in batches, and the handing waits while the running
// thread is too far behind; the first failure to run one is kept, stops the running and makes every later
// hand-over refuse. Destroying the pipeline before Finish abandons what was not run yet. Internal to the
// engine.
//
// A batch keeps its statements one after the other in one buffer, and the running thread hands each
// buffer back for the next batch once it has run it: handing a statement over costs a copy, not an
// allocation, and no memory goes back and forth between the two threads' heaps.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace collegamenti::engine::repair {

class StatementPipeline {
 public:
  // `run` runs one statement and throws on failure (any exception); it is called in the order of the
  // hand-overs, from one thread at a time.
  explicit StatementPipeline(std::function<void(const char*)> run) : run_(std::move(run)) {}
  ~StatementPipeline() { Stop(true); }
  StatementPipeline(const StatementPipeline&) = delete;
  StatementPipeline& operator=(const StatementPipeline&) = delete;

  // Starts the running thread; when no thread can be had, each statement is run as it is handed over.
  void Start() noexcept;

  // Hands one statement over to be run. False once running has failed: the failure is kept for
  // RethrowIfStopped.
  bool Hand(const char* sql) noexcept;

  // Waits until every statement handed over has been run (or running has stopped on a failure). After
  // it, nothing runs `run` any more.
  void Finish() noexcept { Stop(false); }

  // Abandons what was not run yet and ends the running thread at once. After it, nothing runs `run`.
  void Abandon() noexcept { Stop(true); }

  // The failure that stopped the running, if any. Only after Finish.
  void RethrowIfStopped() const {
    if (stopped_) {
      std::rethrow_exception(stopped_);
    }
  }

 private:
  // Statements one after the other, each ending in its NUL.
  struct Batch {
    std::string text;
    std::size_t count = 0;
  };

  bool HandPending();
  void RunBatches() noexcept;
  // Runs each statement of `batch` in order. Throws what `run` throws.
  void RunBatch(const Batch& batch);
  // Keeps the buffer of a batch that has run for a later one (a few are kept, the rest freed).
  void Recycle(Batch&& batch);
  void Stop(bool abandon) noexcept;

  std::function<void(const char*)> run_;
  std::exception_ptr stopped_;
  // What is handed over to the running thread, and how it is told to stop.
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  Batch pending_;  // gathered by the handing thread, not handed over yet
  std::deque<Batch> batches_;
  std::vector<Batch> spare_;  // buffers of batches that have run, for the next ones
  std::size_t queued_bytes_ = 0;
  bool no_more_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  std::thread worker_;
};

}  // namespace collegamenti::engine::repair
