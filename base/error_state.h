// The process's single error record and the continue-on-error discipline that writes it.
//
// Every engine and platform operation either succeeds or throws `Failure`, which carries a signed 32-bit
// number and a description naming the file or table concerned. A procedure that has armed continue-on-error
// runs each of its steps through `ContinueOnError::Step`: a failing step is recorded in `ErrorState` and
// skipped, and the procedure goes on. Code that is not armed lets the `Failure` propagate, so it counts as a
// failure of the caller's step. Arming clears the record, and so does the return of the procedure that
// armed it; `ContinueOnError` is the scope object that does both, so no return path can forget to.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace collegamenti {

// The one exception type of the engine and the platform layer.
class Failure : public std::exception {
 public:
  Failure(std::int32_t number, std::string description)
      : number_(number), description_(std::move(description)) {}

  std::int32_t Number() const noexcept { return number_; }
  const std::string& Description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::int32_t number_;
  std::string description_;
};

// The most recent failure, or none. "Set" means Number != 0; Description is meaningful only then.
struct ErrorState {
  std::int32_t Number = 0;
  std::string Description;

  bool IsSet() const noexcept { return Number != 0; }
  void Clear() noexcept {
    Number = 0;
    Description.clear();
  }
  void Record(const Failure& failure) {
    Number = failure.Number();
    Description = failure.Description();
  }
};

// Runs one step under armed continue-on-error: a Failure is recorded and swallowed, so the caller goes on
// with its next step. A step that fails leaves whatever it was about to assign untouched, because the
// assignment sits inside the step and never happens.
template <class StepBody>
void ResumeNext(ErrorState& record, StepBody&& step) {
  try {
    std::forward<StepBody>(step)();
  } catch (const Failure& failure) {
    record.Record(failure);
  }
}

// Continue-on-error armed for the lifetime of one procedure. Construction clears the record; so does
// destruction, which is the procedure's return. `Disarm` switches it off early (clearing the record too):
// from then on a failure propagates to the caller's step, and the clearing on return happens during the
// unwinding, before that caller records it.
class ContinueOnError {
 public:
  explicit ContinueOnError(ErrorState& record) : record_(record) { record_.Clear(); }
  ~ContinueOnError() { record_.Clear(); }
  ContinueOnError(const ContinueOnError&) = delete;
  ContinueOnError& operator=(const ContinueOnError&) = delete;

  template <class StepBody>
  void Step(StepBody&& step) {
    if (armed_) {
      ResumeNext(record_, std::forward<StepBody>(step));
    } else {
      std::forward<StepBody>(step)();
    }
  }

  void Disarm() noexcept {
    armed_ = false;
    record_.Clear();
  }

  ErrorState& Record() noexcept { return record_; }

 private:
  ErrorState& record_;
  bool armed_ = true;
};

}  // namespace collegamenti
