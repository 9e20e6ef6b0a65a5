#include "upkeep/upkeep.h"

#include "base/stop_request.h"
#include "engine/errors.h"
#include "platform/file_system.h"
#include "platform/run_lock.h"

namespace collegamenti::upkeep {
namespace {

// The step that writes the fresh file back into the database's own file, in a compaction and in a repair.
constexpr const char* kReplacingStep = "Sostituzione del database";

// True only when `path` is known not to exist. A path that cannot be examined counts as present.
bool KnownAbsent(platform::FileSystem& files, const std::string& path) {
  return files.KindOf(path) == platform::PathKind::Missing;
}

// The words shown for a stage of the engine's work.
const char* StepName(engine::Stage stage) {
  switch (stage) {
    case engine::Stage::Copying:
      return "Compattazione";
    case engine::Stage::CheckingCopy:
      return "Verifica della copia";
    case engine::Stage::SavingCopy:
      return "Scrittura della copia su disco";
    case engine::Stage::Checking:
      return "Verifica del database";
    case engine::Stage::RebuildingIndexes:
      return "Ricostruzione degli indici";
    case engine::Stage::Recovering:
      return "Recupero dei dati";
    case engine::Stage::Replacing:
      return kReplacingStep;
  }
  return "";
}

// The progress of one action on the platform, from the engine's reports and the action's own steps; the
// progress shown is removed when the action returns, however it ends.
class ActionProgress {
 public:
  explicit ActionProgress(platform::Platform& platform)
      : platform_(platform),
        report_([this](engine::Stage stage, int percent) { Show(StepName(stage), percent); }) {}
  ~ActionProgress() {
    try {
      platform_.ClearProgress();
    } catch (...) {
      // Progress is never worth a failure.
    }
  }
  ActionProgress(const ActionProgress&) = delete;
  ActionProgress& operator=(const ActionProgress&) = delete;

  const engine::ProgressReport& Report() const noexcept { return report_; }

  void Show(const std::string& step, int percent = -1) noexcept {
    try {
      platform_.ShowProgress(step, percent);
    } catch (...) {
      // Progress is never worth a failure.
    }
  }

 private:
  platform::Platform& platform_;
  engine::ProgressReport report_;
};

// Why a run lock that was not taken (held elsewhere, or unusable) keeps the run from starting.
Failure RunLockRefusal(const platform::RunLock& lock, const std::string& database) {
  if (lock.Outcome() == platform::RunLock::State::HeldElsewhere) {
    return Failure(
        engine::kFileInUse,
        "Il database " + engine::Quoted(database) +
            (lock.HeldByUpkeep() ? " è in corso di compattazione o di riparazione da parte di un'altra"
                                   " esecuzione del programma."
                                 : " è in uso da parte di un'altra esecuzione del programma, che vi sta"
                                   " collegando tabelle.") +
            " Non è stato modificato nulla; riprovare al termine.");
  }
  return Failure(engine::kFileInUse,
                 lock.Trouble() +
                     " Il database non è stato modificato: senza il blocco un'altra esecuzione"
                     " del programma potrebbe lavorarvi nello stesso momento.");
}

// Takes the run lock of `database` (the file its links lead to), waiting within the lock-wait bounds for
// attaches of it to end. Returns false, with 3045 in the record, when another run holds it or the file
// opens but cannot be locked (with the stop's failure when a stop request cut the wait short): the caller
// then changes nothing. Where there is no file to lock (missing, a folder, one this user may not open) the
// run goes on unlocked: it meets that on the file itself and changes nothing there either.
bool TakeRunLock(platform::FileSystem& files, const std::string& database, platform::RunLock& lock,
                 ErrorState& record) {
  lock = files.TakeRunLock(database, platform::RunLockUse::Upkeep);
  const platform::RunLock::State state = lock.Outcome();
  if (state == platform::RunLock::State::Held || state == platform::RunLock::State::Unavailable) {
    return true;
  }
  // A wait for the lock that a stop request cut short is the stop's.
  record.Record(StopRequested() ? engine::StoppedBeforeWriting(database) : RunLockRefusal(lock, database));
  return false;
}

// What the operator is told when a stop was requested once the result was being put in place: the action
// (`action`, "compattazione" or "riparazione") went on to its end.
std::string FinishedDespiteStop(const char* action, const std::string& database) {
  return std::string("Operazione interrotta dopo il completamento: la ") + action + " del database " +
         engine::Quoted(database) + " è stata portata a termine.";
}

}  // namespace

bool Upkeep::FinishEarlierWriteBack(const std::string& database) {
  std::string notice;
  try {
    notice = engine_.FinishInterruptedWriteBack(database);
  } catch (const Failure& failure) {
    record_.Record(failure);
    return false;
  }
  if (!notice.empty()) {
    try {
      platform_.ShowMessage(notice);
    } catch (const Failure&) {
      // The work was finished whether or not the operator could be told.
    }
  }
  // The file carries no mark now: what a killed repair left beside it is scratch.
  engine_.RemoveRepairLeftovers(database);
  return true;
}

std::string TemporaryPathFor(const std::string& database) {
  return database + engine::kCompactedCopySuffix;
}

// Symbolic links are followed here, in upkeep, for both actions, and nowhere below: the temporary file,
// the damaged original kept aside and the replaced file all belong beside the real file,
// and this layer is the one that names every one of them. The engine works on the path it is given.
void Upkeep::Repair(const std::string& named) {
  // Through a symbolic link the repaired file takes the place of the file the link leads to, and the link
  // stays as it is.
  platform::FileSystem& files = engine_.Files();
  const std::string database = files.LinkTarget(named);
  // Held until the repair has ended, on the file the repair works on.
  platform::RunLock lock;
  if (!TakeRunLock(files, database, lock, record_)) {
    return;
  }
  if (!FinishEarlierWriteBack(database)) {
    return;
  }
  std::string notice;
  {
    const ActionProgress progress(platform_);
    ResumeNext(record_,
               [&] { notice = engine_.RepairDatabase(database, progress.Report(), &repair_outcome_); });
  }
  // A stop that came once the repaired file was being written back waited for it: the operator is told so
  // in the one message the repair shows, or on its own.
  if (StopRequested() && (!record_.IsSet() || RepairKeptOriginal())) {
    const std::string finished = FinishedDespiteStop("riparazione", database);
    if (record_.IsSet()) {
      record_.Description += "\r" + finished;
    } else {
      notice += (notice.empty() ? "" : "\r") + finished;
    }
  }
  // A repair that found the file sound or mended it in place leaves a compaction's copy beside it as what
  // it is, a leftover of a run that was killed (or whose removal of it was): the file holds all of it.
  const std::string temporary = TemporaryPathFor(database);
  if (!record_.IsSet() && !RepairKeptOriginal()) {
    engine::RemoveDatabaseFile(files, temporary);
  } else if (!KnownAbsent(files, temporary)) {
    // Beside a damaged file it may hold rows the file has lost: it stays, and the operator learns of it.
    const std::string kept = "È stato conservato il file " + engine::Quoted(temporary) +
                             ", rimasto da una compattazione precedente: può contenere dati.";
    if (record_.IsSet()) {
      record_.Description += "\r" + kept;
    } else {
      notice += (notice.empty() ? "" : "\r") + kept;
    }
  }
  // A repair that brought every row back still says where it kept the damaged original.
  if (!notice.empty()) {
    ResumeNext(record_, [&] { platform_.ShowMessage(notice); });
  }
}

void Upkeep::Compact(const std::string& named) {
  // Through a symbolic link every step works on the file the link leads to, with the temporary file beside
  // it: replacing the link would leave the real file as it was and the link pointing at a copy.
  platform::FileSystem& files = engine_.Files();
  const std::string database = files.LinkTarget(named);
  const std::string temporary = TemporaryPathFor(database);
  // One upkeep run at a time on this file, for every step below: another run's steps in between could
  // remove a compacted copy that is by then the only one.
  platform::RunLock lock;
  if (!TakeRunLock(files, database, lock, record_)) {
    return;
  }
  if (!FinishEarlierWriteBack(database)) {
    return;
  }
  ActionProgress progress(platform_);

  // A leftover temporary file is removed before the engine writes a new one, but only when the database
  // opens as one and is sound. Otherwise (missing, empty, not a database, damaged, in use) the leftover may
  // hold data the database no longer has, left by a copy back that failed or a run cut short after the
  // database was deleted: it is kept, and the report says where it is.
  if (!KnownAbsent(files, temporary)) {
    try {
      engine_.OpenDatabase(database);
      engine_.CheckSound(database);
    } catch (const Failure& failure) {
      // Only a file that opens as a database can be called a copy of one.
      const std::string kept = engine_.OpensAsDatabase(temporary)
                                   ? " La copia compattata è in " + engine::Quoted(temporary) + "."
                                   : " È stato conservato il file temporaneo " + engine::Quoted(temporary) +
                                         ", rimasto da un'esecuzione precedente.";
      record_.Record(Failure(failure.Number(), failure.Description() + kept));
      return;
    }
  }
  engine::RemoveJournalCompanions(files, temporary);
  ResumeNext(record_, [&] { files.Remove(temporary); });
  // Whatever the removal recorded (usually that there was no such file) does not count.
  record_.Clear();

  // Under one exclusive hold the engine writes the checked copy to the temporary file, syncs it, writes it
  // back into the database's own file, and removes it once the database is whole; the database never
  // leaves its place, so no other program that has it open can lose a commit or corrupt it. Should the
  // write-back fail, the record says so and the temporary file, then the only whole copy, stays.
  ResumeNext(record_, [&] { engine_.CompactInPlace(database, temporary, progress.Report()); });
  // A stop that came once the copy was being written back waited for it.
  if (StopRequested() && !record_.IsSet()) {
    ResumeNext(record_, [&] { platform_.ShowMessage(FinishedDespiteStop("compattazione", database)); });
  }
}

}  // namespace collegamenti::upkeep
