// The three attach commands: the operator picks a source data file of the command's kind in the file-open
// dialog, and every user table of that file is linked into the management database, each table in its own
// transaction. A definition of the same name already in the management database is replaced by the link.
//
// All of this runs inside the start-up routine's armed continue-on-error. The picker, AllegaTabelleDatabase
// and CollegaTabella arm it themselves (clearing the process's error record when they arm and when they
// return), so what fails inside them never reaches the final report: the only exceptions are failures in
// the picker's unarmed stretches (setting up the dialog, reading the chosen name) and of the attach
// command's own steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace collegamenti::linking {

// The kind of source data file, selected by the attach command word.
enum class SourceKind { IDC, IDL, IDE };

// What a kind fixes in the picker.
struct SourceKindSettings {
  std::string_view DefaultExt;
  std::string_view Filter;
};

// The settings of `kind`.
const SourceKindSettings& SettingsOf(SourceKind kind);

inline constexpr std::string_view kDialogTitle = "Selezionare il database da utilizzare.";
// The file must exist (0x1000) and the read-only check box is hidden (0x4).
inline constexpr std::int32_t kDialogFlags = platform::kFlagFileMustExist | platform::kFlagHideReadOnly;
static_assert(kDialogFlags == 4100);

// The link string of a source file: ";DATABASE=" and the path exactly as given.
std::string LinkString(const std::string& source_path);

class Attacher {
 public:
  Attacher(engine::DBEngine& engine, platform::Platform& platform, ErrorState& record);

  // The attach command: pick a source, then link its tables under the wait cursor. Runs its own steps
  // under the caller's armed continue-on-error: each failure is recorded in the record and the next step
  // runs. Never throws Failure.
  void Attach(SourceKind kind, const std::string& database);

  // The picker: the full path chosen, or "" when the dialog could not be opened or the operator cancelled.
  // Throws Failure when setting up the dialog or reading the chosen name fails.
  std::string SelezionaDatabase(SourceKind kind);

  // Links every table of DbEffettivo that is not a system object into DbGestione, holding DbGestione's run
  // lock (shared with other attaches) for the whole loop, after waiting within the lock-wait bounds for a
  // compaction or a repair of it to end. A source that cannot be opened, and a lock that cannot be had
  // (3045), are reported in a message box ("Errore <n>: <description>"), and nothing is linked. Never
  // throws Failure.
  void AllegaTabelleDatabase(const std::string& DbGestione, const std::string& DbEffettivo);

  // Replaces the definition NomeTbl of DbDestinazione by a link to the table of the same name in
  // DbOrigine, in one transaction. True when it was committed, false when it was rolled back. Never throws
  // Failure.
  bool CollegaTabella(const std::string& NomeTbl, const std::string& DbDestinazione,
                      const std::string& DbOrigine);

  // What the run did, for the exit status. AttachFailed: the dialog or the source could not be opened (the
  // source's failure is shown; the dialog's is not, as with a cancel). TablesLeftUnlinked: some user table
  // of the source was not linked, or its list of tables could not be read.
  bool AttachFailed() const noexcept { return attach_failed_; }
  bool TablesLeftUnlinked() const noexcept { return unlinked_tables_ > 0 || table_list_unreadable_; }
  std::int32_t UnlinkedTables() const noexcept { return unlinked_tables_; }

 private:
  engine::DBEngine& engine_;
  platform::Platform& platform_;
  ErrorState& record_;
  std::int32_t unlinked_tables_ = 0;
  bool table_list_unreadable_ = false;
  bool attach_failed_ = false;
};

}  // namespace collegamenti::linking
