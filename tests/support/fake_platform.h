// A platform for tests: scripted dialog answers, a failure on demand at any call, and a log of every call.
// File deletes and copies act on the real files unless a failure is scheduled for them.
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

class FakePlatform : public platform::Platform {
 public:
  FakePlatform() : dialog_(*this) {}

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
  // Where RemoveFile and CopyFileTo act once a call is not failed here.
  platform::FileSystem* files = &platform::SystemFileSystem();

  // Makes the `occurrence`-th call (1-based) of `call` throw Failure(number, description) instead of running.
  // `call` is a method name as it appears in the log: "ShowMessage", "SetFilter", "ShowOpen", "FileName",
  // "SetMousePointer", "RemoveFile", "CopyFileTo", ... An occurrence of 0 fails every call.
  void FailAt(std::string call, std::int32_t number = 99, std::string description = "fallimento simulato",
              int occurrence = 1);

  // How many times `call` was made (failed calls included).
  int Calls(std::string_view call) const;

  std::string RawCommandLine() override;
  void ShowMessage(const std::string& text) override;
  platform::CommonDialog& FileDialog() override { return dialog_; }
  void SetMousePointer(platform::MousePointer pointer) override;
  void RemoveFile(const std::string& path) override;
  void CopyFileTo(const std::string& source, const std::string& destination) override;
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
  std::multimap<std::string, ScheduledFailure, std::less<>> failures_;
  std::map<std::string, int, std::less<>> calls_;
};

}  // namespace collegamenti::testing
