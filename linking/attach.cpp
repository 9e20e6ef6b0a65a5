#include "linking/attach.h"

#include <optional>

#include "engine/errors.h"
#include "platform/file_system.h"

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
// compaction or a repair of it runs. Throws Failure 3045 when that run does not end in time, or when
// something at the lock path keeps the lock from being taken: no table is linked then. Where no lock file
// can be made at all, the attach goes on without one (no compaction or repair can replace the file there).
platform::RunLock TakeRunLock(platform::FileSystem& files, const std::string& database) {
  platform::RunLock lock = files.TakeRunLock(database, platform::RunLockUse::Attach);
  switch (lock.Outcome()) {
    case platform::RunLock::State::Held:
    case platform::RunLock::State::Unavailable:
      return lock;
    case platform::RunLock::State::HeldElsewhere:
      throw Failure(engine::kFileInUse,
                    "Il database " + engine::Quoted(database) +
                        " è in corso di compattazione o di riparazione da parte di un'altra esecuzione del"
                        " programma. Non è stata collegata nessuna tabella; riprovare al termine.");
    case platform::RunLock::State::Unusable:
      break;
  }
  throw Failure(
      engine::kFileInUse,
      (lock.Trouble().empty() ? "Il file di blocco del database non può essere usato." : lock.Trouble()) +
          " Non è stata collegata nessuna tabella a " + engine::Quoted(database) +
          ": senza il blocco una compattazione o una riparazione potrebbe sostituire il database nello"
          " stesso momento. Se nessun'altra esecuzione del programma è in corso, spostare o eliminare"
          " ciò che si trova a quel percorso e riprovare.");
}

}  // namespace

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
    return;
  }
  ResumeNext(record_, [&] { platform_.SetMousePointer(platform::MousePointer::Wait); });
  ResumeNext(record_, [&] { AllegaTabelleDatabase(database, path); });
  ResumeNext(record_, [&] { platform_.SetMousePointer(platform::MousePointer::Default); });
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
  std::optional<engine::Database> source;
  if (!record_.IsSet()) {
    armed.Step([&] { source.emplace(engine_.OpenDatabase(DbEffettivo)); });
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
  table_list_unreadable_ = record_.IsSet();
  for (std::int32_t index = 0; index <= last; ++index) {
    bool system_object = false;
    armed.Step([&] {
      system_object = (Require(source).TableDefs().Item(index).Attributes() & engine::kAttrSystemObject) != 0;
    });
    if (system_object) {
      continue;
    }
    std::optional<std::string> name;
    armed.Step([&] { name = Require(source).TableDefs().Item(index).Name(); });
    if (!name || !CollegaTabella(*name, DbGestione, DbEffettivo)) {
      ++unlinked_tables_;
    }
  }
}

bool Attacher::CollegaTabella(const std::string& NomeTbl, const std::string& DbDestinazione,
                              const std::string& DbOrigine) {
  ContinueOnError armed(record_);
  std::optional<engine::Database> destination;
  std::optional<engine::TableDef> definition;

  armed.Step([&] { engine_.BeginTrans(); });
  armed.Step([&] { destination.emplace(engine_.OpenDatabase(DbDestinazione)); });
  armed.Step([&] { Require(destination).TableDefs().Delete(NomeTbl); });
  if (record_.Number == kTableNotInCollection) {
    record_.Number = 0;
  }
  armed.Step([&] { definition.emplace(Require(destination).CreateTableDef(NomeTbl)); });
  armed.Step([&] { Require(definition).SetConnect(LinkString(DbOrigine)); });
  armed.Step([&] { Require(definition).SetSourceTableName(NomeTbl); });
  armed.Step([&] { Require(destination).TableDefs().Append(Require(definition)); });

  const bool linked = !record_.IsSet();
  if (linked) {
    armed.Step([&] { engine_.CommitTrans(0); });
    // The result stands as decided, but a table whose commit failed is not linked: count it for the exit
    // status.
    if (record_.IsSet()) {
      ++unlinked_tables_;
    }
  } else {
    armed.Step([&] { engine_.Rollback(); });
  }
  return linked;
}

}  // namespace collegamenti::linking
