// The engine's object model over SQLite: the workspace transaction, databases and their table definitions.
#include "engine/engine.h"

#include <utility>

#include "engine/errors.h"
#include "engine/sqlite.h"

namespace collegamenti::engine {

// Opens database files and tracks whether the engine's single transaction is open. OpenDatabase
// makes one shared connection, which the Database holds together with its table collection. Count
// and Item both go through Load before they look at the list. BeginTrans sets a flag that
// CommitTrans and Rollback require and clear, so each of them needs a BeginTrans before it.
// Refusals are thrown as Failure.
class Workspace {
 public:
  bool active = false;
  std::vector<std::shared_ptr<Connection>> joined;
};

TableDef::TableDef(std::string name, std::int32_t attributes, std::string connect, std::string source_table)
    : name_(std::move(name)),
      attributes_(attributes),
      connect_(std::move(connect)),
      source_table_(std::move(source_table)) {}

TableDefs::TableDefs(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

void TableDefs::Load() {
  loaded_ = true;
}

std::int32_t TableDefs::Count() {
  Load();
  return static_cast<std::int32_t>(items_.size());
}

TableDef TableDefs::Item(std::int32_t index) {
  Load();
  // The negative test comes first because the cast would turn -1 into a huge unsigned value. With
  // three items, 2 is the last index accepted and 3 throws.
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
    throw Failure(kItemNotFound, "Elemento non trovato in questo insieme.");
  }
  return items_[static_cast<std::size_t>(index)];
}

void TableDefs::Delete(const std::string& name) {
  throw Failure(kItemNotFound, "Elemento '" + name + "' non trovato in questo insieme.");
}

void TableDefs::Append(const TableDef& definition) {
  throw Failure(kUnsupportedConnect, "Impossibile collegare '" + definition.Name() + "'.");
}

// The collection is built from the member, since the parameter has already been moved from; this
// needs connection_ declared before table_defs_.
Database::Database(std::shared_ptr<Connection> connection, std::string path)
    : connection_(std::move(connection)),
      path_(std::move(path)),
      table_defs_(std::make_unique<engine::TableDefs>(connection_)) {}
// Moving hands over the pointer, so a reference obtained from TableDefs() still points to the same
// collection.
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

engine::TableDefs& Database::TableDefs() {
  return *table_defs_;
}

TableDef Database::CreateTableDef(const std::string& name) {
  return TableDef(name, 0, {}, {});
}

std::vector<std::vector<std::string>> Database::ReadRows(const std::string& table) {
  throw Failure(kItemNotFound, "Elemento '" + table + "' non trovato in questo insieme.");
}

DBEngine::DBEngine() : workspace_(std::make_unique<Workspace>()) {}
// Defined here because unique_ptr can destroy a Workspace only where its type is complete.
DBEngine::~DBEngine() = default;

Database DBEngine::OpenDatabase(const std::string& path) {
  auto connection = std::make_shared<Connection>(path, OpenMode::ReadWrite);
  return Database(connection, path);
}

void DBEngine::BeginTrans() {
  // Transactions do not nest: a second call throws and leaves the first one open.
  if (workspace_->active) {
    throw Failure(kTooManyTransactions, "Impossibile avviare la transazione: ce n'è già una aperta.");
  }
  workspace_->active = true;
}

void DBEngine::CommitTrans(std::int32_t) {
  if (!workspace_->active) {
    throw Failure(kNoTransaction, "Nessuna transazione aperta da confermare.");
  }
  workspace_->active = false;
}

void DBEngine::Rollback() {
  if (!workspace_->active) {
    throw Failure(kNoTransaction, "Nessuna transazione aperta da annullare.");
  }
  workspace_->active = false;
}

}  // namespace collegamenti::engine
