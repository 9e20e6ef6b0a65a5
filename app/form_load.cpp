#include "app/form_load.h"

#include "app/command_line.h"
#include "linking/attach.h"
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
      {"RIPARA", [&upkeep](const std::string& database) { upkeep.Repair(database); }},
      {"COMPATTA", [&upkeep](const std::string& database) { upkeep.Compact(database); }},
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
  if (record.IsSet()) {
    ResumeNext(record, [&] { platform.ShowMessage(FinalReportText(record)); });
    return failure_status;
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
