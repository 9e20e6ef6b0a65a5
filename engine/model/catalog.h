// What the engine knows about the tables of one file: which names are local tables, system objects or
// views, the rows of its own catalog `sys_tabledefs` (links and stored attributes of local tables), the
// connect strings of links and how a link is followed, through a chain of links, to the table that holds
// its rows. Internal to engine/.
//
// Every name here is outside input: it reaches SQL only as a bound parameter or through QuoteIdentifier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/sqlite/sqlite.h"

namespace collegamenti::engine::catalog {

// The engine's own table of link and attribute rows.
inline constexpr std::string_view kCatalogName = "sys_tabledefs";

// How deep a chain of links is followed before the engine gives up on it.
inline constexpr int kMaxLinkDepth = 16;

// Equality and order of names as SQLite compares table names: ASCII letters without case, every other byte
// as it is.
bool SameName(std::string_view first, std::string_view second) noexcept;
bool NameLess(std::string_view first, std::string_view second) noexcept;
// The name with its ASCII letters in lower case: equal for names that SameName finds equal.
std::string FoldedName(std::string_view name);

// What a name stands for in the schema of a file.
enum class SchemaKind {
  None,    // nothing of that name (or only an index or a trigger)
  Local,   // an ordinary or virtual table of the file
  System,  // sqlite_* tables, shadow tables of virtual tables, the catalog itself
  View,
};

struct SchemaEntry {
  std::string name;  // as stored in the file
  SchemaKind kind = SchemaKind::None;
};

// Every table and view of the file's main schema (the schema table itself left out).
// Throws Failure when the file cannot be read (3045 locked, 3049 damaged, 3043 disk error).
std::vector<SchemaEntry> ListSchema(const Connection& connection);

// The schema entry of `name`, or kind None; through the connection's schema cache when `open_files` holds
// one. Throws Failure when the file cannot be read (3045 locked, 3049 damaged, 3043 disk error).
class OpenFiles;
SchemaEntry LookupSchema(const Connection& connection, std::string_view name, OpenFiles* open_files);

// One row of the catalog.
struct CatalogRow {
  std::string name;
  std::int32_t attributes = 0;
  std::string connect;  // empty: the row carries the attributes of a local table
  std::string source_table;
  bool IsLink() const noexcept { return !connect.empty(); }
};

// True when the file holds the catalog. Reading never creates it. Throws Failure when the file cannot be read
// (3045 locked, 3049 damaged, 3043 disk error).
bool CatalogExists(const Connection& connection);

// Creates the catalog if the file does not hold it yet. Throws Failure (3051 read-only, 3045 locked).
void EnsureCatalog(Connection& connection);

// Every row of the catalog; none when the file has no catalog. Throws Failure when the file cannot be read
// (3045 locked, 3049 damaged, 3043 disk error). A catalog of the wrong shape fails with 3000.
std::vector<CatalogRow> ReadCatalog(const Connection& connection);

// The catalog row of `name`, if the file has a catalog and the row. Throws Failure when the file cannot be
// read (3045 locked, 3049 damaged, 3043 disk error).
std::optional<CatalogRow> FindCatalogRow(const Connection& connection, std::string_view name);

// Removes the catalog row of `name`, if any. Throws Failure (3051, 3045).
void DeleteCatalogRow(Connection& connection, std::string_view name);

// Writes the row of a new link, replacing an attribute row of that name left without its table. Creates
// the catalog first when needed. Throws Failure (3051, 3045).
void InsertLink(Connection& connection, const CatalogRow& row);

// The path of a ";DATABASE=<path>" connect string: the key is matched without case and everything after
// the first "=" is the path. Throws Failure 3170 for any other connect string.
std::string DatabasePathOf(const std::string& connect);

// Where a table's rows are: an open connection and the name of a local table in it.
struct ResolvedTable {
  std::shared_ptr<Connection> connection;
  std::string table;
};

// The tables and views of a file by folded name, as of one schema version. A source with thousands of
// tables is looked up once for every table linked from it; this keeps each lookup from reading them all.
struct SchemaCache {
  std::int64_t version = -1;
  std::unordered_map<std::string, SchemaEntry> entries;
};

// The connections one DBEngine holds open, each with the cache of its schema. Kept weakly: a connection is
// forgotten when its owner releases it. Following a link into a file that is open reads it through the
// connection that already knows its schema, instead of opening and reading the file again for every link.
// Shared by the engine and the databases it opened, so that a database released after the engine is still
// safe; nothing here is shared between two engines.
class OpenFiles {
 public:
  // `files` answers which file a path names; it must outlive this record. Files are opened through the VFS
  // named `vfs`.
  OpenFiles(platform::FileSystem& files, std::string vfs) : files_system_(files), vfs_(std::move(vfs)) {}

  // The file system the connections were opened through, and their VFS.
  platform::FileSystem& Files() const noexcept { return files_system_; }
  const char* Vfs() const noexcept { return vfs_.c_str(); }

  // Keeps track of `connection`. Throws only std::bad_alloc.
  void Remember(const std::shared_ptr<Connection>& connection);

  // A connection held open to the file at `path`, if there is one. Never throws but std::bad_alloc.
  std::shared_ptr<Connection> ConnectionTo(const std::string& path);

  // The schema cache of a connection held open, brought up to date; none for a connection not held here or
  // inside a transaction, whose schema may yet be rolled back to a version number that a later change
  // reuses. Throws Failure when the file cannot be read (3045 locked, 3049 damaged, 3043 disk error).
  std::shared_ptr<SchemaCache> CurrentSchemaOf(const Connection& connection);

 private:
  struct OpenFile {
    std::weak_ptr<Connection> connection;
    const Connection* raw = nullptr;
    std::string absolute_path;  // as it was when opened, whatever the current folder is later
    std::shared_ptr<SchemaCache> schema = std::make_shared<SchemaCache>();
  };
  platform::FileSystem& files_system_;
  std::string vfs_;
  std::vector<OpenFile> files_;
};

// Follows the link (`path`, `table`) until a local table, opening each file read-only (or reading it through
// a connection in `open_files` that has it open already). When `destination`
// is given, a step that comes back to the same file and to the table `destination_table` is refused with
// 3078, as is a chain longer than kMaxLinkDepth or a table that is not in its file. Open failures of a
// linked file propagate with their own numbers.
ResolvedTable FollowLink(OpenFiles& open_files, const std::string& path, const std::string& table,
                         const std::string* destination, const std::string& destination_table);

}  // namespace collegamenti::engine::catalog
