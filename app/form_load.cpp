#include "app/form_load.h"

#include "app/command_line.h"
#include "base/stop_request.h"
#include "engine/errors.h"
#include "linking/attach.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "upkeep/upkeep.h"

namespace collegamenti::app {

std::string FinalReportText(const ErrorState& record) {
  return "Errore " + std::to_string(record.Number) + "\r" + record.Description;
}

int FormLoad(platform::Platform& platform, engine::DBEngine& engine) {
  ErrorState record;
  ArgumentArray arguments;
  try {
    arguments = GetCommandLine(platform);
  } catch (const Failure& failure) {
    // Without the command line nothing can run; the failure is still the run's to report.
    record.Record(failure);
  }
  // Continue-on-error is armed from here on: each step below records its failure and the run goes on.
  int status = kExitNothingRun;

  linking::Attacher attacher(engine, platform, record);
  upkeep::Upkeep upkeep(engine, platform, record);
  const auto attach = [&attacher](linking::SourceKind kind) {
    return [&attacher, kind](const std::string& database) { attacher.Attach(kind, database); };
  };
  const Command commands[] = {
      {"ALLEGAEFFETTIVO", attach(linking::SourceKind::IDC)},
      {"ALLEGALOCALE", attach(linking::SourceKind::IDL)},
      {"ALLEGAEXPORT", attach(linking::SourceKind::IDE)},
      // Ctrl-C and its kin stop an upkeep action at its next safe point rather than mid-write (an attach
      // turns them into a stop request itself, once its dialog is over, and stops between two tables).
      {"RIPARA",
       [&upkeep](const std::string& database) {
         const platform::StopOnSignals stop_on_signals;
         upkeep.Repair(database);
       }},
      {"COMPATTA",
       [&upkeep](const std::string& database) {
         const platform::StopOnSignals stop_on_signals;
         upkeep.Compact(database);
       }},
  };

  if (arguments.UpperBound() == 2) {
    const std::string word = platform::UpperCaseAscii(arguments[2]);
    const std::string& database = arguments[1];
    for (const Command& command : commands) {
      if (command.Word == word) {
        status = kExitDone;
        command.Action(database);
        break;
      }
    }
  }

  // A repair that rebuilt the file has its own status, whether or not it reports rows it could not carry
  // over: the database is usable, and its damaged original is kept beside it.
  const int failure_status = upkeep.RepairKeptOriginal() ? kExitRepairedOriginalKept : kExitFailure;
  // A run stopped on the operator's request ends as a shell expects of a program its signal ended: with
  // 128 + the signal. Its own failures still come first: a failure is shown and has its status.
  const int stopped_status = StopRequested() ? kExitStoppedBase + StopSignal() : 0;
  if (record.IsSet() && record.Number == engine::kInterrupted) {
    // Not a failure of the program, but the record's report all the same: its number, then what happened.
    ResumeNext(record, [&] { platform.ShowMessage(FinalReportText(record)); });
    return stopped_status != 0 ? stopped_status : kExitFailure;
  }
  if (record.IsSet()) {
    ResumeNext(record, [&] { platform.ShowMessage(FinalReportText(record)); });
    return stopped_status != 0 && upkeep.RepairKeptOriginal() ? stopped_status : failure_status;
  }
  if (stopped_status != 0) {
    return stopped_status;
  }
  if (upkeep.RepairKeptOriginal()) {
    return kExitRepairedOriginalKept;
  }
  if (attacher.AttachFailed()) {
    return kExitFailure;
  }
  if (attacher.TablesLeftUnlinked()) {
    return kExitTablesNotLinked;
  }
  return status;
}

}  // namespace collegamenti::app
