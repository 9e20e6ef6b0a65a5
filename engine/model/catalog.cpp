/*
 * Answers what a name means inside one SQLite file, keeps the engine's own table of link and
 * attribute rows, and follows links from file to file until it reaches a table with rows. Names
 * are compared with ASCII case folded throughout, so the schema, the cache and the catalog agree
 * on what is the same name. A lookup goes through the schema cache when the connection is held
 * open and outside a transaction, and otherwise queries the file directly. FollowLink ties the
 * parts together: it takes a held connection or opens one, asks the schema first and the catalog
 * second, and repeats with the path and table the link names.
 */
#include "engine/model/catalog.h"

#include <unordered_map>

#include "base/error_state.h"
#include "engine/errors.h"
#include "platform/text.h"

namespace collegamenti::engine::catalog {
namespace {

// The byte as NOCASE compares it, unsigned so that names order as SQLite orders them.
unsigned char Folded(char c) noexcept {
  return static_cast<unsigned char>(platform::LowerAscii(c));
}

// The length test comes first because SameName is false for unequal lengths; the text is cut to
// the prefix's size before comparing, so "SQLITE_stat1" matches "sqlite_".
bool StartsWithName(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

// Tables of SQLite's own, and the engine's catalog: listed as system objects, never deleted.
bool IsSystemTableName(std::string_view name) noexcept {
  return StartsWithName(name, "sqlite_") || SameName(name, kCatalogName);
}

// The schema table itself describes the file; it is not one of its tables.
bool IsSchemaTable(std::string_view name) noexcept {
  return SameName(name, "sqlite_schema") || SameName(name, "sqlite_master") ||
         SameName(name, "sqlite_temp_schema") || SameName(name, "sqlite_temp_master");
}

// Takes the type words of SQLite's table list. A shadow table is System whatever its name, and a
// word not known here gives None, which callers treat as no such object.
SchemaKind KindOf(const std::string& name, const std::string& type) {
  if (type == "view") {
    return SchemaKind::View;
  }
  if (type == "shadow") {
    return SchemaKind::System;
  }
  if (type == "table" || type == "virtual") {
    return IsSystemTableName(name) ? SchemaKind::System : SchemaKind::Local;
  }
  return SchemaKind::None;
}

// Keeps the low 32 bits, so a flag in the top bit survives whichever way it was stored: 2147483648
// and -2147483648 both read back as -2147483648.
std::int32_t AttributesFrom(std::int64_t stored) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(stored)));
}

// Reads columns by position: both queries that feed it must select name, attributes, connect and
// source_table in this order.
CatalogRow RowFrom(const Statement& statement) {
  return CatalogRow{statement.Text(0), AttributesFrom(statement.Integer(1)), statement.Text(2),
                    statement.Text(3)};
}

}  // namespace

void OpenFiles::Remember(const std::shared_ptr<Connection>& connection) {
  // Entries are weak, so those whose connection is gone are dropped here and in ConnectionTo;
  // otherwise the list would grow with every database opened.
  std::erase_if(files_, [](const OpenFile& file) { return file.connection.expired(); });
  files_.push_back(OpenFile{connection, connection.get(), files_system_.AbsolutePath(connection->Path())});
}

std::shared_ptr<Connection> OpenFiles::ConnectionTo(const std::string& path) {
  std::erase_if(files_, [](const OpenFile& file) { return file.connection.expired(); });
  for (const OpenFile& file : files_) {
    std::shared_ptr<Connection> connection = file.connection.lock();
    // A connection can still be owned but already closed; its null handle rules it out.
    if (connection && connection->Handle() != nullptr && files_system_.SameFile(file.absolute_path, path)) {
      return connection;
    }
  }
  return nullptr;
}

std::shared_ptr<SchemaCache> OpenFiles::CurrentSchemaOf(const Connection& connection) {
  if (connection.Handle() == nullptr || sqlite3_get_autocommit(connection.Handle()) == 0) {
    return nullptr;
  }
  std::shared_ptr<SchemaCache> cache;
  for (const OpenFile& file : files_) {
    // The address alone does not identify a connection: a new one may be allocated where a
    // released one was. The expired test keeps it from being given the old one's cache.
    if (file.raw == &connection && !file.connection.expired()) {
      cache = file.schema;
      break;
    }
  }
  if (!cache) {
    return nullptr;
  }
  Statement version(connection, "PRAGMA schema_version");
  const std::int64_t current = version.Step() ? version.Integer(0) : -1;
  // A negative number marks a version that could not be read, or a cache not filled; neither may
  // count as a match, so the entries are read again.
  if (current != cache->version || current < 0) {
    cache->entries.clear();
    // Marked stale before the reading starts and given its version only after the last entry is
    // in: if ListSchema throws halfway, the next call reloads instead of trusting a partial list.
    cache->version = -1;
    for (SchemaEntry& entry : ListSchema(connection)) {
      // The key is made before the entry is moved from, as the move empties its name.
      std::string key = FoldedName(entry.name);
      cache->entries.emplace(std::move(key), std::move(entry));
    }
    cache->version = current;
  }
  return cache;
}

bool SameName(std::string_view first, std::string_view second) noexcept {
  if (first.size() != second.size()) {
    return false;
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (Folded(first[i]) != Folded(second[i])) {
      return false;
    }
  }
  return true;
}

std::string FoldedName(std::string_view name) {
  return platform::LowerCaseAscii(name);
}

// Bytes are compared folded, then the shorter name goes first ("ab" before "ABC"). Only names
// equal in both respects reach the last line, where "Table" precedes "table" because 'T' is 0x54
// and 't' is 0x74.
bool NameLess(std::string_view first, std::string_view second) noexcept {
  const std::size_t common = first.size() < second.size() ? first.size() : second.size();
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char a = Folded(first[i]);
    const unsigned char b = Folded(second[i]);
    if (a != b) {
      return a < b;
    }
  }
  if (first.size() != second.size()) {
    return first.size() < second.size();
  }
  return first < second;  // names that differ only in case: a fixed order all the same
}

std::vector<SchemaEntry> ListSchema(const Connection& connection) {
  Statement statement(connection, "SELECT name, type FROM pragma_table_list WHERE schema = 'main'");
  std::vector<SchemaEntry> entries;
  while (statement.Step()) {
    std::string name = statement.Text(0);
    const SchemaKind kind = KindOf(name, statement.Text(1));
    if (kind != SchemaKind::None && !IsSchemaTable(name)) {
      entries.push_back(SchemaEntry{std::move(name), kind});
    }
  }
  return entries;
}

SchemaEntry LookupSchema(const Connection& connection, std::string_view name, OpenFiles* open_files) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return {};  // SQLite would stop reading the name at the NUL and find a different table
  }
  // ListSchema leaves the schema table out, so the cache would report it as missing; it is
  // answered here, before the cache, as a system object.
  if (IsSchemaTable(name)) {
    return SchemaEntry{std::string(name), SchemaKind::System};
  }
  if (const std::shared_ptr<SchemaCache> cache =
          open_files ? open_files->CurrentSchemaOf(connection) : nullptr) {
    const auto found = cache->entries.find(FoldedName(name));
    // A current cache is complete, so a name absent from it is absent from the file and no query
    // follows.
    return found != cache->entries.end() ? found->second : SchemaEntry{};
  }
  {
    // Most lookups are for a name the file does not have. The schema table answers that without the table
    // list pragma, whose virtual table costs more to set up on a fresh connection than the query itself.
    Statement any(
        connection,
        "SELECT 1 FROM main.sqlite_schema WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE");
    any.Bind(1, name);
    if (!any.Step()) {
      return {};
    }
  }
  // The table list gives what the query above does not: whether the table is a shadow table, along
  // with the name as stored, which callers use from here on.
  Statement statement(connection, "SELECT name, type FROM pragma_table_list(?1) WHERE schema = 'main'");
  statement.Bind(1, name);
  while (statement.Step()) {
    std::string stored = statement.Text(0);
    const SchemaKind kind = KindOf(stored, statement.Text(1));
    if (kind != SchemaKind::None) {
      return SchemaEntry{std::move(stored), kind};
    }
  }
  return {};
}

bool CatalogExists(const Connection& connection) {
  Statement statement(
      connection,
      "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sys_tabledefs' COLLATE NOCASE");
  return statement.Step();
}

void EnsureCatalog(Connection& connection) {
  connection.Execute(
      "CREATE TABLE IF NOT EXISTS sys_tabledefs(name TEXT PRIMARY KEY COLLATE NOCASE, attributes INTEGER NOT "
      "NULL, connect TEXT, source_table TEXT)");
}

std::vector<CatalogRow> ReadCatalog(const Connection& connection) {
  std::vector<CatalogRow> rows;
  // Preparing a query on a table that does not exist is an error in SQLite, so a file without the
  // catalog is answered before the query is made.
  if (!CatalogExists(connection)) {
    return rows;
  }
  // SQLite allows NULL in a TEXT primary key of an ordinary table, hence the filter.
  Statement statement(
      connection, "SELECT name, attributes, connect, source_table FROM sys_tabledefs WHERE name IS NOT NULL");
  while (statement.Step()) {
    rows.push_back(RowFrom(statement));
  }
  return rows;
}

std::optional<CatalogRow> FindCatalogRow(const Connection& connection, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || !CatalogExists(connection)) {
    return std::nullopt;
  }
  // No COLLATE is needed: the column is declared NOCASE in EnsureCatalog, and the comparison takes
  // the column's collation. DeleteCatalogRow relies on the same.
  Statement statement(connection,
                      "SELECT name, attributes, connect, source_table FROM sys_tabledefs WHERE name = ?1");
  statement.Bind(1, name);
  if (!statement.Step()) {
    return std::nullopt;
  }
  return RowFrom(statement);
}

void DeleteCatalogRow(Connection& connection, std::string_view name) {
  if (!CatalogExists(connection)) {
    return;
  }
  Statement statement(connection, "DELETE FROM sys_tabledefs WHERE name = ?1");
  statement.Bind(1, name).Run();
}

void InsertLink(Connection& connection, const CatalogRow& row) {
  if (!CatalogExists(connection)) {
    EnsureCatalog(connection);
  }
  // The NOCASE primary key decides what is replaced: a row for "Clienti" gives way to one for
  // "CLIENTI". An existing link would be replaced too, so the caller must check for one first.
  Statement statement(connection,
                      "INSERT OR REPLACE INTO sys_tabledefs(name, attributes, connect, source_table) "
                      "VALUES (?1, ?2, ?3, ?4)");
  statement.Bind(1, row.name)
      .Bind(2, static_cast<std::int64_t>(row.attributes))
      .Bind(3, row.connect)
      .Bind(4, row.source_table)
      .Run();
}

std::string DatabasePathOf(const std::string& connect) {
  // With ";DATABASE=a=b.db" the first "=" is at 9, the key is the 8 characters from 1, and the
  // path is "a=b.db". The leading ";" is tested before the key is cut, so the position is at least
  // 1 and the subtraction cannot wrap. An empty path is accepted here.
  const std::size_t equals = connect.find('=');
  if (connect.empty() || connect.front() != ';' || equals == std::string::npos ||
      !SameName(std::string_view(connect).substr(1, equals - 1), "DATABASE")) {
    throw Failure(kUnsupportedConnect, "Tipo di collegamento non supportato: " + Quoted(connect) +
                                           ". È ammesso soltanto \";DATABASE=<percorso>\".");
  }
  return connect.substr(equals + 1);
}

ResolvedTable FollowLink(OpenFiles& open_files, const std::string& path, const std::string& table,
                         const std::string* destination, const std::string& destination_table) {
  std::string file = path;
  std::string name = table;
  // The starting table is step 0, so the rows must be found by the 16th table looked at. This
  // limit also ends a loop that never passes through the destination, or any loop when no
  // destination is given.
  for (int step = 0; step < kMaxLinkDepth; ++step) {
    // Tested before the file is opened, so a link straight to itself is refused at step 0.
    if (destination != nullptr && SameName(name, destination_table) &&
        open_files.Files().SameFile(file, *destination)) {
      throw Failure(kSourceTableNotFound, "Impossibile collegare la tabella " + Quoted(destination_table) +
                                              ": il collegamento riporta alla tabella stessa in " +
                                              Quoted(file) + ".");
    }
    std::shared_ptr<Connection> connection = open_files.ConnectionTo(file);
    if (!connection) {
      // A connection opened here is not remembered, so its lookups query the file directly. It
      // closes when the next step replaces it, unless it is the one returned, which the result
      // then keeps open.
      connection =
          std::make_shared<Connection>(open_files.Files(), file, OpenMode::ReadOnly, open_files.Vfs());
    }
    const SchemaEntry entry = LookupSchema(*connection, name, &open_files);
    // A table in the schema wins over a catalog row of the same name. A view does not end the
    // chain: without a link row of that name it is refused below like a missing table.
    if (entry.kind == SchemaKind::Local || entry.kind == SchemaKind::System) {
      return ResolvedTable{std::move(connection), entry.name};
    }
    const std::optional<CatalogRow> row = FindCatalogRow(*connection, name);
    if (!row || !row->IsLink()) {
      throw Failure(kSourceTableNotFound,
                    "La tabella " + Quoted(name) + " non esiste nel database " + Quoted(file) + ".");
    }
    file = DatabasePathOf(row->connect);
    name = row->source_table;
  }
  throw Failure(kSourceTableNotFound, "Impossibile risolvere il collegamento alla tabella " + Quoted(table) +
                                          " di " + Quoted(path) + ": la catena di collegamenti supera " +
                                          std::to_string(kMaxLinkDepth) + " passaggi.");
}

}  // namespace collegamenti::engine::catalog
