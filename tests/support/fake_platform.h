// A platform for tests: scripted dialog answers, a failure on demand at any call, and a log of every call.
// It also hands out a file system (Files) that logs each deletion of a file's name in the same log, as
// "RemoveFile <path>", and fails it when a failure is scheduled for "RemoveFile"; every other file call, and
// an unfailed deletion, goes to the file system given at construction (the real one by default).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace collegamenti::testing {

class FakePlatform;

// The dialog control: every property write, the opening and the read of the name are separate calls that
// can each be failed.
class FakeDialog : public platform::CommonDialog {
 public:
  explicit FakeDialog(FakePlatform& owner) : owner_(owner) {}
  void SetDefaultExt(const std::string& value) override;
  void SetDialogTitle(const std::string& value) override;
  void SetFilter(const std::string& value) override;
  void SetFlags(std::int32_t value) override;
  void SetFileName(const std::string& value) override;
  void ShowOpen() override;
  std::string FileName() const override;

 protected:
  std::optional<std::string> RunOpenDialog(const platform::DialogSettings& settings) override;

 private:
  FakePlatform& owner_;
};

// The file system of a FakePlatform: its target's, with each RemoveEntry logged and failed on demand.
class FakePlatformFiles : public platform::ForwardingFileSystem {
 public:
  FakePlatformFiles(FakePlatform& owner, platform::FileSystem& target)
      : ForwardingFileSystem(target), owner_(owner) {}
  void RemoveEntry(const std::string& path) override;

 private:
  FakePlatform& owner_;
};

class FakePlatform : public platform::Platform {
 public:
  explicit FakePlatform(platform::FileSystem& files = platform::SystemFileSystem())
      : dialog_(*this), files_(*this, files) {}

  // The file system to hand to the engine under test, so that its deletions show in the log.
  platform::FileSystem& Files() noexcept { return files_; }

  // What RawCommandLine returns.
  std::string command_line;
  // Answers of successive dialogs: a path, or std::nullopt for a cancel. No answer left = cancel.
  std::deque<std::optional<std::string>> dialog_answers;
  // Every call in order, as "Name" or "Name argument...", e.g. "SetMousePointer 11", "RemoveFile /x/db~".
  std::vector<std::string> log;
  // The text of every message box shown.
  std::vector<std::string> messages;
  // Every progress call in order, apart from the log: "<step> <percent>" or "Clear".
  std::vector<std::string> progress;

  // Makes the `occurrence`-th call (1-based) of `call` throw Failure(number, description) instead of running.
  // `call` is a method name as it appears in the log: "ShowMessage", "SetFilter", "ShowOpen", "FileName",
  // "SetMousePointer", "RemoveFile", ... An occurrence of 0 fails every call.
  void FailAt(std::string call, std::int32_t number = 99, std::string description = "fallimento simulato",
              int occurrence = 1);

  // How many times `call` was made (failed calls included).
  int Calls(std::string_view call) const;

  std::string RawCommandLine() override;
  void ShowMessage(const std::string& text) override;
  platform::CommonDialog& FileDialog() override { return dialog_; }
  void SetMousePointer(platform::MousePointer pointer) override;
  void ShowProgress(const std::string& step, int percent) override;
  void ClearProgress() override;

  // Logs the call and throws the Failure scheduled for it, if any.
  void Enter(std::string_view call, std::string_view arguments = {});

 private:
  struct ScheduledFailure {
    std::int32_t number;
    std::string description;
    int occurrence;
  };
  FakeDialog dialog_;
  FakePlatformFiles files_;
  std::multimap<std::string, ScheduledFailure, std::less<>> failures_;
  std::map<std::string, int, std::less<>> calls_;
};

}  // namespace collegamenti::testing
