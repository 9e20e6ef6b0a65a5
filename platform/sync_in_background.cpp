// SyncInBackground (file_system.h): a FileSystem's SyncFile in a thread of its own, so that a file's data
// goes to the disk while the caller reads it back or does other work.
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file_system.h"

namespace collegamenti::platform {

struct SyncInBackground::State {
  FileSystem* files = nullptr;
  std::string path;
  std::exception_ptr failure;
  std::thread worker;
  bool finished = false;
};

SyncInBackground::SyncInBackground(FileSystem& files, std::string path) : state_(std::make_unique<State>()) {
  state_->files = &files;
  state_->path = std::move(path);
  State* const state = state_.get();
  try {
    state->worker = std::thread([state] {
      try {
        state->files->SyncFile(state->path);
      } catch (...) {
        state->failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: Finish syncs in the caller's thread.
  }
}

SyncInBackground::~SyncInBackground() {
  if (state_ && state_->worker.joinable()) {
    state_->worker.join();
  }
}

SyncInBackground::SyncInBackground(SyncInBackground&&) noexcept = default;

SyncInBackground& SyncInBackground::operator=(SyncInBackground&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->worker.joinable()) {
      state_->worker.join();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

void SyncInBackground::Finish() {
  if (!state_ || state_->finished) {
    return;
  }
  state_->finished = true;
  if (!state_->worker.joinable()) {
    state_->files->SyncFile(state_->path);
    return;
  }
  state_->worker.join();
  if (state_->failure) {
    std::rethrow_exception(state_->failure);
  }
}

}  // namespace collegamenti::platform
