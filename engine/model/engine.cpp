// The engine's object model over SQLite: the workspace transaction, databases and their table definitions.
#include "engine/engine.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/errors.h"
#include "engine/model/catalog.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite/sqlite_memory.h"

namespace collegamenti::engine {

// The open workspace transaction: whether one is open, and every connection that joined it. A connection
// stays here after its Database is released, so that the transaction still ends on it.
class Workspace {
 public:
  bool active = false;
  std::vector<std::shared_ptr<Connection>> joined;
};

namespace {

// The longest table name the engine accepts, in characters.
constexpr std::size_t kMaxNameCharacters = 64;

// The number of characters of valid UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::size_t> Utf8Length(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) {
        return std::nullopt;
      }
      code = (code << 6) | (next & 0x3fu);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return std::nullopt;
    }
    i += length;
    ++characters;
  }
  return characters;
}

// Throws 3125 for a name the engine cannot hold as a table definition.
void CheckTableName(const std::string& name) {
  const auto refuse = [&name](const std::string& why) {
    throw Failure(kInvalidName, Quoted(name) + " non è un nome di tabella valido: " + why + ".");
  };
  if (name.empty()) {
    throw Failure(kInvalidName, "Il nome della tabella è vuoto.");
  }
  const std::optional<std::size_t> length = Utf8Length(name);
  if (!length) {
    refuse("contiene caratteri non validi");
  }
  if (*length > kMaxNameCharacters) {
    refuse("supera " + std::to_string(kMaxNameCharacters) + " caratteri");
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      refuse("contiene caratteri di controllo");
    }
  }
  if (name.front() == ' ') {
    refuse("inizia con uno spazio");
  }
  if (name.size() >= 7 && catalog::SameName(std::string_view(name).substr(0, 7), "sqlite_")) {
    refuse("il prefisso \"sqlite_\" è riservato");
  }
  if (catalog::SameName(name, catalog::kCatalogName)) {
    refuse("è il nome del catalogo del database");
  }
}

Failure NotInCollection(const std::string& name) {
  return Failure(kItemNotFound, "Elemento " + Quoted(name) + " non trovato in questo insieme.");
}

// Every row of a local table of `connection`, values as text, in rowid order where the table has one.
std::vector<std::vector<std::string>> RowsOf(const Connection& connection, const std::string& table) {
  const std::string from = "SELECT * FROM \"main\"." + QuoteIdentifier(table);
  std::optional<Statement> statement;
  try {
    statement.emplace(connection, from + " ORDER BY _rowid_");
  } catch (const Failure&) {
    statement.emplace(connection, from);  // a WITHOUT ROWID or virtual table without a rowid
  }
  std::vector<std::vector<std::string>> rows;
  while (statement->Step()) {
    std::vector<std::string> row;
    row.reserve(static_cast<std::size_t>(statement->ColumnCount()));
    for (int column = 0; column < statement->ColumnCount(); ++column) {
      row.push_back(statement->Text(column));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Ends the transaction on one connection, if it still has one. Returns the failure instead of throwing.
std::optional<Failure> RollbackOne(Connection& connection) noexcept {
  if (connection.Handle() == nullptr || sqlite3_get_autocommit(connection.Handle()) != 0) {
    return std::nullopt;
  }
  try {
    connection.Execute("ROLLBACK");
  } catch (const Failure& failure) {
    return failure;
  } catch (...) {
    return Failure(kEngineError,
                   "Impossibile annullare la transazione su " + Quoted(connection.Path()) + ".");
  }
  return std::nullopt;
}

}  // namespace

// ---- TableDef ----

TableDef::TableDef(std::string name, std::int32_t attributes, std::string connect, std::string source_table)
    : name_(std::move(name)),
      attributes_(attributes),
      connect_(std::move(connect)),
      source_table_(std::move(source_table)) {}

// ---- TableDefs ----

TableDefs::TableDefs(std::shared_ptr<Connection> connection, std::shared_ptr<catalog::OpenFiles> open_files)
    : connection_(std::move(connection)), open_files_(std::move(open_files)) {}

void TableDefs::Load() {
  if (loaded_) {
    return;
  }
  std::vector<TableDef> items;
  // Folded name -> index of a local table, for the attribute rows of the catalog.
  std::unordered_map<std::string, std::size_t> tables;
  for (catalog::SchemaEntry& entry : catalog::ListSchema(*connection_)) {
    if (entry.kind == catalog::SchemaKind::View) {
      continue;
    }
    const bool system = entry.kind == catalog::SchemaKind::System;
    tables.emplace(catalog::FoldedName(entry.name), system ? SIZE_MAX : items.size());
    items.emplace_back(std::move(entry.name), system ? kAttrSystemObject : 0, std::string(), std::string());
  }
  for (catalog::CatalogRow& row : catalog::ReadCatalog(*connection_)) {
    const auto table = tables.find(catalog::FoldedName(row.name));
    if (row.IsLink()) {
      if (table == tables.end()) {  // a local table of the same name hides the link
        items.emplace_back(std::move(row.name), kAttrAttachedTable | row.attributes, std::move(row.connect),
                           std::move(row.source_table));
      }
    } else if (table != tables.end() && table->second != SIZE_MAX) {
      items[table->second] =
          TableDef(items[table->second].Name(), row.attributes, std::string(), std::string());
    }
  }
  std::sort(items.begin(), items.end(),
            [](const TableDef& a, const TableDef& b) { return catalog::NameLess(a.Name(), b.Name()); });
  items_ = std::move(items);
  loaded_ = true;
}

std::int32_t TableDefs::Count() {
  Load();
  return static_cast<std::int32_t>(items_.size());
}

TableDef TableDefs::Item(std::int32_t index) {
  Load();
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
    throw Failure(kItemNotFound, "Elemento " + std::to_string(index) + " non trovato in questo insieme.");
  }
  return items_[static_cast<std::size_t>(index)];
}

void TableDefs::Delete(const std::string& name) {
  Connection& connection = *connection_;
  const catalog::SchemaEntry entry = catalog::LookupSchema(connection, name, open_files_.get());
  if (entry.kind == catalog::SchemaKind::System) {
    throw Failure(kObjectReadOnly,
                  "Impossibile eliminare " + Quoted(entry.name) + ": è un oggetto di sistema del database.");
  }
  if (entry.kind == catalog::SchemaKind::Local) {
    const std::string drop = "DROP TABLE \"main\"." + QuoteIdentifier(entry.name);
    connection.Execute(drop.c_str());
    catalog::DeleteCatalogRow(connection, entry.name);
  } else {
    const std::optional<catalog::CatalogRow> row = catalog::FindCatalogRow(connection, name);
    if (!row || !row->IsLink()) {
      throw NotInCollection(name);
    }
    catalog::DeleteCatalogRow(connection, row->name);
  }
  if (loaded_) {
    std::erase_if(items_, [&name](const TableDef& item) { return catalog::SameName(item.Name(), name); });
  }
}

void TableDefs::Append(const TableDef& definition) {
  Connection& connection = *connection_;
  const std::string& name = definition.Name();
  CheckTableName(name);
  if (definition.Connect().empty()) {
    throw Failure(kNoFields, "Impossibile aggiungere la tabella " + Quoted(name) +
                                 ": non ha campi. Si possono aggiungere soltanto tabelle collegate.");
  }
  const std::string source_path = catalog::DatabasePathOf(definition.Connect());
  const catalog::SchemaEntry existing = catalog::LookupSchema(connection, name, open_files_.get());
  const std::optional<catalog::CatalogRow> row = catalog::FindCatalogRow(connection, name);
  if (existing.kind != catalog::SchemaKind::None || (row && row->IsLink())) {
    throw Failure(kTableExists,
                  "La tabella " + Quoted(name) + " esiste già in " + Quoted(connection.Path()) + ".");
  }
  // The source must be there, and must not lead back to the very table being defined.
  catalog::FollowLink(*open_files_, source_path, definition.SourceTableName(), &connection.Path(), name);

  const bool had_catalog = !loaded_ || catalog::CatalogExists(connection);
  const std::int32_t stored = definition.Attributes() & ~kAttrAttachedTable;
  catalog::InsertLink(connection,
                      catalog::CatalogRow{name, stored, definition.Connect(), definition.SourceTableName()});
  if (loaded_) {
    Insert(TableDef(name, kAttrAttachedTable | stored, definition.Connect(), definition.SourceTableName()));
    if (!had_catalog) {
      Insert(TableDef(std::string(catalog::kCatalogName), kAttrSystemObject, std::string(), std::string()));
    }
  }
}

void TableDefs::Insert(TableDef item) {
  const auto at = std::upper_bound(
      items_.begin(), items_.end(), item,
      [](const TableDef& a, const TableDef& b) { return catalog::NameLess(a.Name(), b.Name()); });
  items_.insert(at, std::move(item));
}

// ---- Database ----

Database::Database(std::shared_ptr<Connection> connection, std::string path,
                   std::shared_ptr<catalog::OpenFiles> open_files)
    : connection_(std::move(connection)),
      path_(std::move(path)),
      open_files_(std::move(open_files)),
      table_defs_(std::make_unique<engine::TableDefs>(connection_, open_files_)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

engine::TableDefs& Database::TableDefs() {
  return *table_defs_;
}

TableDef Database::CreateTableDef(const std::string& name) {
  CheckTableName(name);
  return TableDef(name, 0, std::string(), std::string());
}

std::vector<std::vector<std::string>> Database::ReadRows(const std::string& table) {
  const catalog::SchemaEntry entry = catalog::LookupSchema(*connection_, table, open_files_.get());
  if (entry.kind == catalog::SchemaKind::Local || entry.kind == catalog::SchemaKind::System) {
    return RowsOf(*connection_, entry.name);
  }
  const std::optional<catalog::CatalogRow> row = catalog::FindCatalogRow(*connection_, table);
  if (!row || !row->IsLink()) {
    throw NotInCollection(table);
  }
  const catalog::ResolvedTable source = catalog::FollowLink(
      *open_files_, catalog::DatabasePathOf(row->connect), row->source_table, nullptr, std::string());
  return RowsOf(*source.connection, source.table);
}

// ---- DBEngine ----

DatabaseLayer DatabaseLayer::System() {
#ifdef _WIN32
  // The variant of SQLite's Windows layer that takes paths up to the system's longest (32,767 characters)
  // where the plain one stops at 260, as the program's manifest declares it long-path aware.
  return DatabaseLayer("win32-longpath");
#else
  return DatabaseLayer("unix");
#endif
}

DBEngine::DBEngine(platform::FileSystem& files, DatabaseLayer layer)
    : files_(files),
      layer_(std::move(layer)),
      workspace_(std::make_unique<Workspace>()),
      open_files_(std::make_shared<catalog::OpenFiles>(files, layer_.Vfs())) {
  // A path is always a file name, never a URI. The setting is allowed only before SQLite starts; once it
  // has started (another part of the process used it first), the connection opens without SQLITE_OPEN_URI
  // and sqlite.cpp keeps a path that looks like a URI from being read as one.
  //
  // Each page cache takes its pages one by one, as it needs them, rather than a first block of about 90 KB
  // at once: the repair's recovery runs, for every page it looks at, a statement whose scratch b-tree has a
  // cache of its own, and each such block, freed at the top of the heap, was handed back to the system and
  // asked for again (thousands of brk calls and page faults in a repair, about a quarter of its time).
  //
  // No connection is used by two threads at once (the repair's writing thread has the fresh file's
  // connection to itself until it is joined), so SQLite takes no lock of a connection's own; and SQLite's
  // memory is counted without its process-wide lock (sqlite_memory.h). The two threads of a repair spent a
  // tenth of its time on those locks.
  static std::once_flag configured;
  std::call_once(configured, [] {
    sqlite3_config(SQLITE_CONFIG_URI, 0);
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    CountSqliteMemoryWithoutLock();
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_initialize();
  });
  RenewLockWaitBudget();
}

DBEngine::~DBEngine() {
  for (const std::shared_ptr<Connection>& connection : workspace_->joined) {
    RollbackOne(*connection);
  }
}

Database DBEngine::OpenDatabase(const std::string& path) {
  auto connection = std::make_shared<Connection>(files_, path, OpenMode::ReadWrite, layer_.Vfs());
  open_files_->Remember(connection);
  if (workspace_->active) {
    // A connection that may write takes the file's write lock as it joins, waiting for another's to go:
    // a read transaction could not wait for it later, when its first write meets another writer (SQLite
    // fails such an upgrade at once, and in WAL mode a snapshot another writer has moved past). A second
    // connection to a file the transaction already writes joins without it, as it would otherwise wait for
    // the first.
    const bool writable = sqlite3_db_readonly(connection->Handle(), "main") == 0;
    const bool file_joined = std::any_of(
        workspace_->joined.begin(), workspace_->joined.end(),
        [&](const std::shared_ptr<Connection>& joined) { return files_.SameFile(joined->Path(), path); });
    connection->Execute(writable && !file_joined ? "BEGIN IMMEDIATE" : "BEGIN");
    workspace_->joined.push_back(connection);
  }
  return Database(std::move(connection), path, open_files_);
}

bool DBEngine::OpensAsDatabase(const std::string& path) noexcept {
  try {
    const Connection probe(files_, path, OpenMode::ReadOnly, layer_.Vfs());
    return true;
  } catch (...) {
    return false;
  }
}

void DBEngine::BeginTrans() {
  if (workspace_->active) {
    throw Failure(kTooManyTransactions, "Impossibile avviare la transazione: ce n'è già una aperta.");
  }
  workspace_->active = true;
}

void DBEngine::CommitTrans(std::int32_t /*options*/) {
  if (!workspace_->active) {
    throw Failure(kNoTransaction, "Impossibile confermare: nessuna transazione è aperta.");
  }
  std::vector<std::shared_ptr<Connection>> joined = std::exchange(workspace_->joined, {});
  workspace_->active = false;
  std::optional<Failure> failed;
  for (const std::shared_ptr<Connection>& connection : joined) {
    if (failed) {
      RollbackOne(*connection);
      continue;
    }
    if (sqlite3_get_autocommit(connection->Handle()) != 0) {
      // SQLite itself ended this connection's transaction after an error: its changes are gone.
      failed = Failure(kEngineError, "La transazione su " + Quoted(connection->Path()) +
                                         " è stata annullata da un errore precedente.");
      continue;
    }
    try {
      connection->Execute("COMMIT");
    } catch (const Failure& failure) {
      failed = failure;
      RollbackOne(*connection);
    }
  }
  if (failed) {
    throw *failed;
  }
}

void DBEngine::Rollback() {
  if (!workspace_->active) {
    throw Failure(kNoTransaction, "Impossibile annullare: nessuna transazione è aperta.");
  }
  std::vector<std::shared_ptr<Connection>> joined = std::exchange(workspace_->joined, {});
  workspace_->active = false;
  std::optional<Failure> failed;
  for (const std::shared_ptr<Connection>& connection : joined) {
    std::optional<Failure> failure = RollbackOne(*connection);
    if (failure && !failed) {
      failed = std::move(failure);
    }
  }
  if (failed) {
    throw *failed;
  }
}

}  // namespace collegamenti::engine
