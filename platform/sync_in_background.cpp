// StepInBackground and SyncInBackground (file_system.h): a file step in a thread of its own, so that a
// file's data goes to the disk, or a file goes, while the caller reads or writes another one.
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file_system.h"

namespace collegamenti::platform {

struct StepInBackground::State {
  std::function<void()> step;
  std::exception_ptr failure;
  std::thread worker;
  bool finished = false;
};

StepInBackground::StepInBackground(std::function<void()> step) : state_(std::make_unique<State>()) {
  state_->step = std::move(step);
  State* const state = state_.get();
  try {
    state->worker = std::thread([state] {
      try {
        state->step();
      } catch (...) {
        state->failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: Finish runs the step in the caller's thread.
  }
}

StepInBackground::~StepInBackground() {
  if (state_ && state_->worker.joinable()) {
    state_->worker.join();
  }
}

StepInBackground::StepInBackground(StepInBackground&&) noexcept = default;

StepInBackground& StepInBackground::operator=(StepInBackground&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->worker.joinable()) {
      state_->worker.join();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

void StepInBackground::Finish() {
  if (!state_ || state_->finished) {
    return;
  }
  state_->finished = true;
  if (!state_->worker.joinable()) {
    state_->step();
    return;
  }
  state_->worker.join();
  if (state_->failure) {
    std::rethrow_exception(state_->failure);
  }
}

SyncInBackground::SyncInBackground(FileSystem& files, std::string path, bool with_folder)
    : StepInBackground([&files, path = std::move(path), with_folder] {
        files.SyncFile(path);
        if (with_folder) {
          files.SyncFolderOf(path);
        }
      }) {}

}  // namespace collegamenti::platform
