#include "linking/attach.h"

#include <optional>

#include "base/stop_request.h"
#include "engine/errors.h"
#include "platform/file_system.h"
#include "platform/stop_signals.h"
#include "platform/text.h"

namespace collegamenti::linking {
namespace {

constexpr std::int32_t kTableNotInCollection = 3265;
constexpr std::int32_t kObjectNotSet = 91;

// One entry a kind, in the order of SourceKind.
const SourceKindSettings kKinds[] = {
    {"IDC", "Archivi|*.IDC"},                // ALLEGAEFFETTIVO
    {"IDL", "Archivi|*.IDL"},                // ALLEGALOCALE
    {"IDE", "Database esportazione|*.IDE"},  // ALLEGAEXPORT
};

// The object a step needs, or the failure of using an object whose earlier step failed.
template <class Object>
Object& Require(std::optional<Object>& object) {
  if (!object) {
    throw Failure(kObjectNotSet, "Variabile oggetto o variabile del blocco With non impostata.");
  }
  return *object;
}

// Takes the management database's run lock for an attach, waiting within the lock-wait bounds while a
// compaction or a repair of it runs. Throws Failure 3045 when that run does not end in time: no table is
// linked then. A lock that cannot be taken for any other reason (no file there to lock, a volume without
// byte-range locks) lets the attach go on: the attach is never refused for the lock's own sake, and
// meets whatever is wrong with the database when it opens it.
platform::RunLock TakeRunLock(platform::FileSystem& files, const std::string& database) {
  platform::RunLock lock = files.TakeRunLock(database, platform::RunLockUse::Attach);
  if (lock.Outcome() == platform::RunLock::State::HeldElsewhere) {
    throw Failure(engine::kFileInUse,
                  "Il database " + engine::Quoted(database) +
                      " è in corso di compattazione o di riparazione da parte di un'altra esecuzione del"
                      " programma. Non è stata collegata nessuna tabella; riprovare al termine.");
  }
  return lock;
}

// `name` as the closing message shows it: control characters as '?', and past kUnlinkedNameWidth
// characters cut (never inside a UTF-8 sequence) with "...".
std::string ShownName(const std::string& name) {
  std::string shown;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const bool continuation = (byte & 0xC0) == 0x80;
    if (!continuation && characters++ == kUnlinkedNameWidth) {
      return shown + "...";
    }
    shown.push_back(byte < 0x20 || byte == 0x7F ? '?' : name[i]);
  }
  return shown;
}

}  // namespace

std::string AttachMessageText(const ErrorState& failure) {
  return "Errore " + std::to_string(failure.Number) + ": " + failure.Description;
}

std::string StoppedAttachText(std::int32_t linked, const std::string& database) {
  const std::string done = linked == 0   ? "nessuna tabella è stata collegata"
                           : linked == 1 ? "è stata collegata una tabella"
                                         : "sono state collegate " + std::to_string(linked) + " tabelle";
  return AttachMessageText(
      ErrorState{engine::kInterrupted, "Operazione interrotta: " + done + "; per le altre il database " +
                                           platform::Quoted(database) + " è rimasto com'era."});
}

std::string FinishedDespiteStopText(const std::string& database) {
  return "Operazione interrotta dopo il completamento: il collegamento delle tabelle nel database " +
         platform::Quoted(database) + " è stato portato a termine.";
}

std::string TablesLeftOutText(const TablesLeftOut& left_out) {
  std::string text = AttachMessageText(left_out.last_failure) + "\r";
  if (left_out.list_unreadable && left_out.tried == 0) {
    return text + "Nessuna tabella collegata: non è stato possibile leggere l'elenco delle tabelle.";
  }
  text += "Tabelle non collegate (" + std::to_string(left_out.unlinked) + " su " +
          std::to_string(left_out.tried) + "): ";
  for (std::size_t i = 0; i < left_out.names.size(); ++i) {
    text += (i == 0 ? "" : ", ") + platform::Quoted(ShownName(left_out.names[i]));
  }
  const std::int64_t more =
      std::int64_t{left_out.unlinked} - static_cast<std::int64_t>(left_out.names.size());
  if (more > 0) {
    text += (more == 1 ? " e un'altra" : " e altre " + std::to_string(more));
  }
  if (left_out.list_unreadable) {
    text += "; l'elenco delle tabelle non si è potuto leggere fino in fondo";
  }
  return text + ".";
}

const SourceKindSettings& SettingsOf(SourceKind kind) {
  return kKinds[static_cast<int>(kind)];
}

std::string LinkString(const std::string& source_path) {
  return ";DATABASE=" + source_path;
}

Attacher::Attacher(engine::DBEngine& engine, platform::Platform& platform, ErrorState& record)
    : engine_(engine), platform_(platform), record_(record) {}

void Attacher::Attach(SourceKind kind, const std::string& database) {
  std::string path;
  ResumeNext(record_, [&] { path = SelezionaDatabase(kind); });
  if (path.empty()) {
    // A dialog that could not be opened is no cancel: the operator is told why nothing happened.
    if (dialog_failure_) {
      ResumeNext(record_, [&] { platform_.ShowMessage(AttachMessageText(*dialog_failure_)); });
    }
    return;
  }
  {
    // Ctrl-C and its kin stop the linking between two tables: the table at work is committed or rolled
    // back as it would be anyway, its connections are closed (no journal is left beside the database),
    // and the tables after it are not touched. Not during the dialog, where they end the run as always.
    const platform::StopOnSignals stop_on_signals;
    ResumeNext(record_, [&] { platform_.SetMousePointer(platform::MousePointer::Wait); });
    ResumeNext(record_, [&] { AllegaTabelleDatabase(database, path); });
    ResumeNext(record_, [&] { platform_.SetMousePointer(platform::MousePointer::Default); });
  }
  // Once, at the end, under the default cursor: a stop, then which tables were left out and the last
  // reason why.
  if (stopped_) {
    std::string text = StoppedAttachText(linked_, database);
    if (TablesLeftUnlinked()) {
      text += "\r" + TablesLeftOutText(left_out_);
    }
    ResumeNext(record_, [&] { platform_.ShowMessage(text); });
  } else if (StopRequested()) {
    // The stop came while the last table was at work: every table was dealt with, and the run still ends
    // with 128 + the signal, so the operator learns that nothing was left undone.
    std::string text = FinishedDespiteStopText(database);
    if (TablesLeftUnlinked()) {
      text += "\r" + TablesLeftOutText(left_out_);
    }
    ResumeNext(record_, [&] { platform_.ShowMessage(text); });
  } else if (TablesLeftUnlinked()) {
    ResumeNext(record_, [&] { platform_.ShowMessage(TablesLeftOutText(left_out_)); });
  }
}

std::string Attacher::SelezionaDatabase(SourceKind kind) {
  const SourceKindSettings& settings = SettingsOf(kind);
  platform::CommonDialog& dialog = platform_.FileDialog();
  dialog.SetDefaultExt(std::string(settings.DefaultExt));
  dialog.SetDialogTitle(std::string(kDialogTitle));
  dialog.SetFilter(std::string(settings.Filter));
  dialog.SetFlags(kDialogFlags);
  dialog.SetFileName("");

  ContinueOnError armed(record_);
  armed.Step([&] { dialog.ShowOpen(); });
  if (record_.IsSet()) {
    attach_failed_ = true;
    dialog_failure_ = record_;
    return "";
  }
  armed.Disarm();
  return dialog.FileName();
}

void Attacher::AllegaTabelleDatabase(const std::string& DbGestione, const std::string& DbEffettivo) {
  ContinueOnError armed(record_);
  // Held for the whole loop, so that no compaction or repair replaces the management database under it;
  // taken before anything is opened, since the source may be the same file and a wait holds nothing.
  platform::RunLock lock;
  armed.Step([&] { lock = TakeRunLock(engine_.Files(), DbGestione); });
  if (record_.IsSet() && StopRequested()) {
    stopped_ = true;  // the wait for the lock was cut short by the operator: nothing was linked
    return;
  }
  // A compaction or a repair of the management database that a crash cut short while it wrote its result
  // back is finished first, under the lock; one that cannot be finished is told like a source that does
  // not open.
  if (!record_.IsSet()) {
    std::string finished;
    armed.Step(
        [&] { finished = engine_.FinishInterruptedWriteBack(engine_.Files().LinkTarget(DbGestione)); });
    if (!finished.empty()) {
      armed.Step([&] { platform_.ShowMessage(finished); });
    }
  }
  std::optional<engine::Database> source;
  if (!record_.IsSet()) {
    armed.Step([&] { source.emplace(engine_.OpenDatabase(DbEffettivo)); });
  }
  if (record_.IsSet() && StopRequested()) {
    stopped_ = true;  // a wait for a lock of the source or of the database, cut short by the operator
    return;
  }
  if (record_.IsSet()) {
    attach_failed_ = true;
    armed.Step([&] {
      platform_.ShowMessage("Errore " + std::to_string(record_.Number) + ": " + record_.Description);
    });
    return;
  }

  // The bound is read once, before the first table. The count is read at full width: a source with more
  // definitions than a 16-bit count holds is still linked whole.
  std::int32_t last = -1;
  armed.Step([&] { last = Require(source).TableDefs().Count() - 1; });
  if (record_.IsSet()) {
    left_out_.list_unreadable = true;
    left_out_.last_failure = record_;
  }
  for (std::int32_t index = 0; index <= last; ++index) {
    if (StopRequested()) {
      stopped_ = true;
      break;
    }
    bool system_object = false;
    armed.Step([&] {
      system_object = (Require(source).TableDefs().Item(index).Attributes() & engine::kAttrSystemObject) != 0;
    });
    if (system_object) {
      continue;
    }
    ++left_out_.tried;
    std::optional<std::string> name;
    armed.Step([&] { name = Require(source).TableDefs().Item(index).Name(); });
    if (!name) {
      NoteUnlinked(name, record_);
      continue;
    }
    const LinkResult result = LinkTable(*name, DbGestione, DbEffettivo);
    if (result.committed) {
      ++linked_;
    } else {
      NoteUnlinked(name, result.failure);
    }
  }
}

void Attacher::NoteUnlinked(const std::optional<std::string>& name, const ErrorState& failure) {
  ++left_out_.unlinked;
  left_out_.last_failure = failure;
  if (left_out_.names.size() < kUnlinkedNamesShown) {
    left_out_.names.push_back(name ? *name : "(nome illeggibile)");
  }
}

bool Attacher::CollegaTabella(const std::string& NomeTbl, const std::string& DbDestinazione,
                              const std::string& DbOrigine) {
  return LinkTable(NomeTbl, DbDestinazione, DbOrigine).linked;
}

Attacher::LinkResult Attacher::LinkTable(const std::string& NomeTbl, const std::string& DbDestinazione,
                                         const std::string& DbOrigine) {
  ContinueOnError armed(record_);
  std::optional<engine::Database> destination;
  std::optional<engine::TableDef> definition;

  // The first failure of the table's steps is its cause, the one the operator is told of: the steps after
  // it mostly fail for want of the object it did not make (91).
  std::optional<ErrorState> cause;
  const auto note_cause = [&] {
    if (!cause && record_.IsSet()) {
      cause = record_;
    }
  };
  const auto step = [&](auto&& body) {
    armed.Step(body);
    note_cause();
  };

  step([&] { engine_.BeginTrans(); });
  step([&] { destination.emplace(engine_.OpenDatabase(DbDestinazione)); });
  armed.Step([&] { Require(destination).TableDefs().Delete(NomeTbl); });
  if (record_.Number == kTableNotInCollection) {
    record_.Number = 0;
  }
  note_cause();
  step([&] { definition.emplace(Require(destination).CreateTableDef(NomeTbl)); });
  step([&] { Require(definition).SetConnect(LinkString(DbOrigine)); });
  step([&] { Require(definition).SetSourceTableName(NomeTbl); });
  step([&] { Require(destination).TableDefs().Append(Require(definition)); });

  LinkResult result;
  result.linked = !record_.IsSet();
  if (result.linked) {
    armed.Step([&] { engine_.CommitTrans(0); });
    // The result stands as decided, but a table whose commit failed is not linked: its caller counts it.
    result.committed = !record_.IsSet();
    result.failure = record_;
  } else {
    result.failure = cause.value_or(record_);
    armed.Step([&] { engine_.Rollback(); });
  }
  // The record is cleared when `armed` goes, after the result has been copied out.
  return result;
}

}  // namespace collegamenti::linking
