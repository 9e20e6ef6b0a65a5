// The three attach commands: the operator picks a source data file of the command's kind in the file-open
// dialog, and every user table of that file is linked into the management database, each table in its own
// transaction. A definition of the same name already in the management database is replaced by the link.
//
// All of this runs inside the start-up routine's armed continue-on-error. The picker, AllegaTabelleDatabase
// and CollegaTabella arm it themselves (clearing the process's error record when they arm and when they
// return), so what fails inside them never reaches the final report: the only exceptions are failures in
// the picker's unarmed stretches (setting up the dialog, reading the chosen name) and of the attach
// command's own steps.
//
// The operator is still told of every failure, once: a dialog that could not be opened, and a source that
// cannot be opened, each in a message of their own ("Errore <n>: <description>"); tables that were not
// linked in one message at the end, with the last failure that left a table out and the names of the
// tables (the first few, and how many in all). The failures are kept beside the error record for this,
// so the record itself is cleared exactly as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The message of an attach stopped by the operator (Ctrl-C and its kin), once `linked` tables were linked
// into `database`: "Errore 18: " and what was done and what was left as it was. Never fails but an
// allocation.
std::string StoppedAttachText(std::int32_t linked, const std::string& database);

// The message of an attach whose stop came while it linked its last table, so that every table was dealt
// with: what the operator is told in place of StoppedAttachText. Never fails but an allocation.
std::string FinishedDespiteStopText(const std::string& database);

// The text of an attach's own message for a failure: "Errore " + number + ": " + description.
std::string AttachMessageText(const ErrorState& failure);

// How many names of the tables not linked the closing message shows; past them it says how many more.
inline constexpr std::size_t kUnlinkedNamesShown = 10;
// How many characters of one name it shows; a longer name is cut with "...".
inline constexpr std::size_t kUnlinkedNameWidth = 60;

// What an attach left out, for its closing message.
struct TablesLeftOut {
  ErrorState last_failure;         // the most recent failure that left a table out
  std::int32_t unlinked = 0;       // tables not linked
  std::int32_t tried = 0;          // user tables of the source, linked or not
  bool list_unreadable = false;    // the source's list of tables could not be read at all
  std::vector<std::string> names;  // the first kUnlinkedNamesShown of them, as read from the source
};

// The closing message: AttachMessageText of the last failure, then, on a line of its own (after a carriage
// return), how many tables of how many were not linked and the first names, quoted, each cut to
// kUnlinkedNameWidth characters with its control characters shown as '?'. Never fails but an allocation.
std::string TablesLeftOutText(const TablesLeftOut& left_out);

class Attacher {
 public:
  Attacher(engine::DBEngine& engine, platform::Platform& platform, ErrorState& record);

  // The attach command: pick a source, then link its tables under the wait cursor, with Ctrl-C and its
  // kin turned into a stop request (platform/stop_signals.h) while they are linked. Runs its own steps
  // under the caller's armed continue-on-error: each failure is recorded in the record and the next step
  // runs. A dialog that could not be opened is shown in a message (AttachMessageText); so, once the cursor
  // is back to default, are a stop (StoppedAttachText) and the tables left out (TablesLeftOutText), in
  // one message. Never throws Failure.
  void Attach(SourceKind kind, const std::string& database);

  // The picker: the full path chosen, or "" when the dialog could not be opened or the operator cancelled.
  // Throws Failure when setting up the dialog or reading the chosen name fails.
  std::string SelezionaDatabase(SourceKind kind);

  // Links every table of DbEffettivo that is not a system object into DbGestione, holding DbGestione's run
  // lock (shared with other attaches) for the whole loop, after waiting within the lock-wait bounds for a
  // compaction or a repair of it to end. A source that cannot be opened, and a lock that cannot be had
  // (3045), are reported in a message box ("Errore <n>: <description>"), and nothing is linked. Every table
  // that is not linked is noted, with its failure, in LeftOut(). A stop requested meanwhile
  // (base/stop_request.h) ends the loop before the next table, or the wait before the first, and is told
  // by Stopped() rather than in a message of its own. Never throws Failure.
  void AllegaTabelleDatabase(const std::string& DbGestione, const std::string& DbEffettivo);

  // Replaces the definition NomeTbl of DbDestinazione by a link to the table of the same name in
  // DbOrigine, in one transaction. True when it was committed, false when it was rolled back. Never throws
  // Failure.
  bool CollegaTabella(const std::string& NomeTbl, const std::string& DbDestinazione,
                      const std::string& DbOrigine);

  // What the run did, for the exit status. AttachFailed: the dialog or the source could not be opened
  // (each said in its own message). TablesLeftUnlinked: some user table of the source was not linked, or
  // its list of tables could not be read.
  bool AttachFailed() const noexcept { return attach_failed_; }
  // Stopped: a stop was requested while tables were being linked, and the loop ended before the next one.
  bool Stopped() const noexcept { return stopped_; }
  bool TablesLeftUnlinked() const noexcept { return left_out_.unlinked > 0 || left_out_.list_unreadable; }
  std::int32_t UnlinkedTables() const noexcept { return left_out_.unlinked; }
  const TablesLeftOut& LeftOut() const noexcept { return left_out_; }

 private:
  // CollegaTabella's work: whether the link was decided (the result CollegaTabella returns), whether it was
  // committed, and the failure that stopped it, read before the record is cleared on return.
  struct LinkResult {
    bool linked = false;
    bool committed = false;
    ErrorState failure;
  };
  LinkResult LinkTable(const std::string& NomeTbl, const std::string& DbDestinazione,
                       const std::string& DbOrigine);
  // Counts a table that was not linked, keeping its name (std::nullopt when it could not be read) and the
  // failure.
  void NoteUnlinked(const std::optional<std::string>& name, const ErrorState& failure);

  engine::DBEngine& engine_;
  platform::Platform& platform_;
  ErrorState& record_;
  TablesLeftOut left_out_;
  std::optional<ErrorState> dialog_failure_;
  bool attach_failed_ = false;
  bool stopped_ = false;
  std::int32_t linked_ = 0;
};

}  // namespace collegamenti::linking
