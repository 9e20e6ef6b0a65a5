/*
 * Records what the code under test asks of the platform and makes chosen calls fail. Dialog,
 * deletion, message, pointer and command-line calls pass through FakePlatform::Enter, which logs
 * and counts the call and then throws if a failure is due. Their own work comes after it, so a
 * failed call leaves a log entry and no other effect. The dialog and the file system write to
 * their owner's log, which therefore shows the order across all three. Progress calls skip Enter
 * and cannot be made to fail.
 */
#include "tests/support/fake_platform.h"

#include "platform/file_system.h"

namespace collegamenti::testing {

void FakeDialog::SetDefaultExt(const std::string& value) {
  owner_.Enter("SetDefaultExt", value);
  CommonDialog::SetDefaultExt(value);
}
void FakeDialog::SetDialogTitle(const std::string& value) {
  owner_.Enter("SetDialogTitle", value);
  CommonDialog::SetDialogTitle(value);
}
void FakeDialog::SetFilter(const std::string& value) {
  owner_.Enter("SetFilter", value);
  CommonDialog::SetFilter(value);
}
void FakeDialog::SetFlags(std::int32_t value) {
  owner_.Enter("SetFlags", std::to_string(value));
  CommonDialog::SetFlags(value);
}
void FakeDialog::SetFileName(const std::string& value) {
  owner_.Enter("SetFileName", value);
  CommonDialog::SetFileName(value);
}
void FakeDialog::ShowOpen() {
  owner_.Enter("ShowOpen");
  CommonDialog::ShowOpen();
}
std::string FakeDialog::FileName() const {
  owner_.Enter("FileName");
  return CommonDialog::FileName();
}
// Answers are used up from the front: with one path queued, the first dialog returns it and the
// second is cancelled.
std::optional<std::string> FakeDialog::RunOpenDialog(const platform::DialogSettings&) {
  if (owner_.dialog_answers.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> answer = owner_.dialog_answers.front();
  owner_.dialog_answers.pop_front();
  return answer;
}

// Schedules add up and are not removed once they fire. Occurrences count from the platform's
// creation, not from this call.
void FakePlatform::FailAt(std::string call, std::int32_t number, std::string description, int occurrence) {
  failures_.emplace(std::move(call), ScheduledFailure{number, std::move(description), occurrence});
}

int FakePlatform::Calls(std::string_view call) const {
  const auto found = calls_.find(call);
  return found == calls_.end() ? 0 : found->second;
}

// With occurrence 2 scheduled for "SetFilter", the first call counts 1 and passes; the second
// counts 2 and throws.
void FakePlatform::Enter(std::string_view call, std::string_view arguments) {
  log.push_back(arguments.empty() ? std::string(call) : std::string(call) + " " + std::string(arguments));
  auto counted = calls_.find(call);
  if (counted == calls_.end()) {
    counted = calls_.emplace(std::string(call), 0).first;
  }
  const int occurrence = ++counted->second;
  const auto [first, last] = failures_.equal_range(call);
  for (auto it = first; it != last; ++it) {
    if (it->second.occurrence == 0 || it->second.occurrence == occurrence) {
      throw Failure(it->second.number, it->second.description);
    }
  }
}

std::string FakePlatform::RawCommandLine() {
  Enter("RawCommandLine");
  return command_line;
}

// A message whose call fails is in the log but not in messages.
void FakePlatform::ShowMessage(const std::string& text) {
  Enter("ShowMessage", text);
  messages.push_back(text);
}

void FakePlatform::SetMousePointer(platform::MousePointer pointer) {
  Enter("SetMousePointer", std::to_string(static_cast<std::int32_t>(pointer)));
}

void FakePlatformFiles::RemoveEntry(const std::string& path) {
  owner_.Enter("RemoveFile", path);
  ForwardingFileSystem::RemoveEntry(path);
}

void FakePlatform::ShowProgress(const std::string& step, int percent) {
  progress.push_back(step + " " + std::to_string(percent));
}

void FakePlatform::ClearProgress() {
  progress.push_back("Clear");
}

}  // namespace collegamenti::testing
