// The database engine: a small object model (DBEngine, Database, TableDefs, TableDef) over SQLite files.
//
// A database file is a SQLite 3 file whatever its extension. Its ordinary tables are the local tables;
// linked tables live in the engine's own catalog table `sys_tabledefs`, each a row with a connect string
// ";DATABASE=<path>" and the name of the source table in that file. Every operation either succeeds or
// throws Failure with one of the numbers in engine/errors.h and an Italian text naming the file or table.
//
// Ownership: a Database is a move-only owner of one connection; releasing it closes the connection unless a
// workspace transaction still needs it, in which case the transaction keeps it until commit or rollback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace collegamenti::engine {

class Connection;  // engine/sqlite.h
class Workspace;   // the DBEngine's transaction state, engine/engine.cpp

// Attribute bits of a table definition.
inline constexpr std::int32_t kAttrHidden = 0x1;
inline constexpr std::int32_t kAttrSystemObject = static_cast<std::int32_t>(0x80000002u);
inline constexpr std::int32_t kAttrAttachedTable = 0x40000000;

// One table definition: a snapshot read from a database, or a new one from CreateTableDef that is not yet
// in any collection. Reading never fails; writing Connect or SourceTableName never fails either: they are
// checked when the definition is appended.
class TableDef {
 public:
  TableDef() = default;
  TableDef(std::string name, std::int32_t attributes, std::string connect, std::string source_table);

  const std::string& Name() const noexcept { return name_; }
  std::int32_t Attributes() const noexcept { return attributes_; }
  const std::string& Connect() const noexcept { return connect_; }
  const std::string& SourceTableName() const noexcept { return source_table_; }

  void SetConnect(std::string connect) { connect_ = std::move(connect); }
  void SetSourceTableName(std::string source_table) { source_table_ = std::move(source_table); }

 private:
  std::string name_;
  std::int32_t attributes_ = 0;
  std::string connect_;
  std::string source_table_;
};

// The table definitions of one open database, in name order (case-insensitive): local tables, linked tables
// and system objects. The list is read on first use and kept until this collection changes it itself, as a
// snapshot: changes made through another connection appear only in a Database opened afterwards.
class TableDefs {
 public:
  explicit TableDefs(std::shared_ptr<Connection> connection);

  // Number of definitions, system objects included. Throws Failure when the file cannot be read (3045
  // locked, 3049 damaged, 3043 disk error, 3000 a catalog of the wrong shape).
  std::int32_t Count();

  // The definition at a 0-based index. Throws Failure 3265 when the index is out of range.
  TableDef Item(std::int32_t index);

  // Removes the definition named `name` (without case): drops a local table and any catalog row of that
  // name, or removes a link's catalog row. Throws Failure 3265 when there is no such definition (a view is
  // none), 3027 for a system object, 3051 when the file is read-only, 3045 when it is locked.
  void Delete(const std::string& name);

  // Adds a new linked-table definition to the file, creating the catalog on its first write. Throws
  // Failure: 3125 invalid name, 3264 a definition without a connect string (a new local table: the engine
  // appends links only), 3170 a connect string that is not ";DATABASE=<path>", 3010 a table, view or link
  // of that name exists, 3024/3044/3343/3049/3045/3051 for a source file that cannot be opened, 3078 no
  // such source table there, 3078 also for a link that resolves, directly or through a chain of links,
  // back to itself, or a chain longer than the engine follows; 3051/3045 when this file cannot be written.
  void Append(const TableDef& definition);

 private:
  void Load();
  void Insert(TableDef item);  // into the loaded list, in name order
  std::shared_ptr<Connection> connection_;
  std::vector<TableDef> items_;
  bool loaded_ = false;
};

// One open database file. Move-only.
class Database {
 public:
  Database(std::shared_ptr<Connection> connection, std::string path);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& Path() const noexcept { return path_; }

  // The table definitions. The same collection object for the life of this Database.
  engine::TableDefs& TableDefs();

  // A new definition named `name`, not yet in the collection. Throws Failure 3125 for a name the engine
  // cannot hold (empty, too long, a control character, a reserved prefix).
  TableDef CreateTableDef(const std::string& name);

  // Every row of a table, local or reached through its link (chains followed to a fixed depth), each value
  // as text (NULL as an empty string), in rowid order where there is one. Throws Failure 3265 for no such
  // table, 3078 when a link cannot be resolved, or the open failures of a linked file.
  std::vector<std::vector<std::string>> ReadRows(const std::string& table);

 private:
  std::shared_ptr<Connection> connection_;
  std::string path_;
  std::unique_ptr<engine::TableDefs> table_defs_;
};

// The single engine object of the process.
class DBEngine {
 public:
  DBEngine();
  ~DBEngine();
  DBEngine(const DBEngine&) = delete;
  DBEngine& operator=(const DBEngine&) = delete;

  // Opens an existing database for reading and writing (read-only when the file allows nothing else;
  // writes then fail with 3051). Never creates a file; a path is always a file name, never a URI. Joins
  // the open workspace transaction, if any.
  // Throws Failure: 3024 no such file, 3044 its folder does not exist or the path is a folder or invalid,
  // 3343 not a database, 3049 damaged, 3045 locked by another process, 3051 no permission to read.
  Database OpenDatabase(const std::string& path);

  // Starts a workspace transaction. Throws Failure 3003 when one is already open.
  void BeginTrans();

  // Ends the transaction on every joined database, keeping its changes. Throws Failure 3034 when none is
  // open, or the failure of a commit (then the transaction is rolled back everywhere).
  void CommitTrans(std::int32_t options = 0);

  // Ends the transaction on every joined database, discarding its changes; the transaction is over even
  // when one of them fails. Throws Failure 3034 when none is open, or the first failure of a rollback.
  void Rollback();

  // Brings the file at `path` (links followed) to a state that passes an integrity check, keeping every
  // readable row; rows the repaired table refuses are set aside in a side table, and the damaged original is
  // kept beside the repaired file. Throws Failure as OpenDatabase does, 3045 when the file is in use, the
  // file-system failure that stopped the repair, or 3049 after the swap when rows or objects could not be
  // carried over (the repaired file is then in place and the text says what it lacks and where the original
  // is).
  void RepairDatabase(const std::string& path);

  // Writes a compacted copy of `source` at `destination`, synced and checked before it returns. Needs
  // exclusive use of `source`, and remembers what the source looked like when it let it go. Throws Failure
  // as OpenDatabase does, 3045 when the source is in use, 3051 when it is read-only or write-protected,
  // 3204 when `destination` exists, 3044 when its folder does not, or the file-system failure of the write.
  void CompactDatabase(const std::string& source, const std::string& destination);

  // Confirms that `source` is still as the last CompactDatabase of it left it, so that the compacted copy
  // may stand in for it: nobody has written to it, or opened it for a write, since. Call it while this
  // process holds no connection to the file. Throws Failure 3045 when the file has changed or is being
  // used, or when this engine has not compacted it.
  void ConfirmUnchangedSinceCompaction(const std::string& source);

 private:
  std::unique_ptr<Workspace> workspace_;
  // The source of the last compaction that got to the end, and what identified its state then.
  std::string compacted_source_;
  std::string compacted_state_;
};

// The version of the SQLite compiled into the program, e.g. "3.53.4". Never fails.
const char* SqliteVersion() noexcept;

}  // namespace collegamenti::engine
