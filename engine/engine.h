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
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace collegamenti::engine {

class Connection;  // engine/sqlite/sqlite.h
class Workspace;   // the DBEngine's transaction state, engine/model/engine.cpp
namespace catalog {
class OpenFiles;  // the connections a DBEngine holds open, engine/model/catalog.h
}

// The steps of a compaction and of a repair whose progress the engine reports.
enum class Stage {
  Copying,            // compaction: writing the compacted copy
  CheckingCopy,       // compaction: checking the copy
  SavingCopy,         // compaction: making the copy durable on disk
  Checking,           // repair: the integrity check of the file
  RebuildingIndexes,  // repair: rebuilding indexes, when only they are at fault
  Recovering,         // repair: carrying every readable row into a fresh file
  Replacing,          // both: writing the fresh file back into the database's own file
};

// Told which stage has started and, as it goes on, how much of it is done: a percent from 0 to 100, or -1
// when that is not known. Called on the caller's thread from inside the work, at most every tenth of a
// second or so within a stage; it should return quickly. Whatever it throws is ignored: progress never
// makes the work fail.
using ProgressReport = std::function<void(Stage stage, int percent)>;

// Attribute bits of a table definition.
inline constexpr std::int32_t kAttrHidden = 0x1;
inline constexpr std::int32_t kAttrSystemObject = static_cast<std::int32_t>(0x80000002u);
inline constexpr std::int32_t kAttrAttachedTable = 0x40000000;

// What an in-place compaction's copy of a database is named after, appended to the database's path: the
// place where the operator finds the data when a write-back cannot go on, and where the finishing of an
// interrupted write-back looks for it.
inline constexpr const char* kCompactedCopySuffix = "~";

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
  TableDefs(std::shared_ptr<Connection> connection, std::shared_ptr<catalog::OpenFiles> open_files);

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
  std::shared_ptr<catalog::OpenFiles> open_files_;
  std::vector<TableDef> items_;
  bool loaded_ = false;
};

// One open database file. Move-only.
class Database {
 public:
  Database(std::shared_ptr<Connection> connection, std::string path,
           std::shared_ptr<catalog::OpenFiles> open_files);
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
  std::shared_ptr<catalog::OpenFiles> open_files_;
  std::unique_ptr<engine::TableDefs> table_defs_;
};

// Removes the journal companions SQLite may leave beside the database file at `path` (`-journal`, `-wal`,
// `-shm`); one that cannot be removed stays. Never throws.
void RemoveJournalCompanions(platform::FileSystem& files, const std::string& path) noexcept;

// Removes the database file at `path` and its journal companions; what cannot be removed stays. Never
// throws.
void RemoveDatabaseFile(platform::FileSystem& files, const std::string& path) noexcept;

// What a repair did with the file, apart from what it reports: a caller tells "rebuilt, the damaged
// original kept beside it" from "left as it was" by it, never by the text of a failure.
struct RepairOutcome {
  // The path the damaged original is kept under, once a rebuilt file has taken its name; empty when the
  // file was left as it was or mended in place (its indexes rebuilt).
  std::string kept_original;
};

// The file layer every database byte the engine reads or writes goes through: one of SQLite's VFSes, by the
// name it is registered under. main hands the system's own to the engine beside the FileSystem; a test
// hands a double (a fault or power-cut shim registered under a name of its own), which then carries every
// connection and file of the engine without being the process's default VFS.
class DatabaseLayer {
 public:
  // SQLite's own file layer for this system ("unix", or "win32-longpath" on Windows). Never throws.
  static DatabaseLayer System();
  explicit DatabaseLayer(std::string vfs) : vfs_(std::move(vfs)) {}
  // The VFS name, as SQLite's calls take it.
  const char* Vfs() const noexcept { return vfs_.c_str(); }

 private:
  std::string vfs_;
};

// The single engine object of the process.
class DBEngine {
 public:
  // Every file step of compaction and repair goes through `files`, and every database byte through
  // `layer`; `files` must outlive the engine.
  explicit DBEngine(platform::FileSystem& files, DatabaseLayer layer = DatabaseLayer::System());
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

  // Brings the file at `path` (the file itself: a caller that takes a name through a symbolic link resolves
  // it first, as upkeep does) to a state that passes an integrity check, keeping every readable row; rows
  // the repaired table refuses are set aside in a side table. The file is held exclusively for the whole
  // repair; a recovered file is written back into the original's own file (which keeps its identity, mode
  // and owner) after the original's bytes have been copied, durably, to `<path>.danneggiato` (or `-2`,
  // `-3`, ...). Returns what the operator should still be told when nothing failed (the kept original of a
  // recovery that brought every row back), or an empty text. Throws Failure as OpenDatabase does, 3051
  // (before anything is made beside it, sound or not) when the file is write-protected or this process may
  // not write it, 3045 when the file is in use, 3343 when an earlier write-back was cut short and the data
  // stands beside the file or when no page of the file reads as a b-tree page, the file-system failure that
  // stopped the repair, or 3049 after the write-back when rows or objects could not be carried over (the text
  // says what the file lacks and where the original is). `progress`, when given, hears of each stage as it
  // starts. `outcome`, when given, is filled in as soon as the rebuilt file is in place, so it holds also
  // when the repair then throws 3049.
  std::string RepairDatabase(const std::string& path, const ProgressReport& progress = {},
                             RepairOutcome* outcome = nullptr);

  // Writes a compacted copy of `source` at `destination`, synced and checked before it returns, while it
  // holds `source` exclusively (released on return). Throws Failure as OpenDatabase does, 3045 when the
  // source is in use, 3051 when it is read-only or write-protected, 3204 when `destination` exists, 3044
  // when its folder does not, or the file-system failure of the write. `progress`, when given, hears of
  // each stage as it starts, and of the copy's share of the source's used pages written so far.
  void CompactDatabase(const std::string& source, const std::string& destination,
                       const ProgressReport& progress = {});

  // Compacts `database` in place: under one exclusive hold, a compacted copy is written at `temporary` as
  // CompactDatabase writes it, then written back into the database's own file (in_place/write_back.h,
  // WriteBackInPlace), so that no other connection can lose a commit or corrupt the result; once the
  // database is whole and synced, `temporary` is removed. Throws what CompactDatabase throws (the database
  // untouched, `temporary` removed); 3343 when an earlier write-back was cut short and the data stands
  // beside the database; once the write-back has begun, its failure with a text saying that the data is in
  // `temporary` only, which is then kept; or, the database compacted, what the removal of `temporary`
  // threw (53, 70, 75, 76), which then stays.
  void CompactInPlace(const std::string& database, const std::string& temporary,
                      const ProgressReport& progress = {});

  // Finishes a compaction's or a repair's write-back into `path` (the file itself) that a crash or a power
  // cut interrupted, from the fresh file that the mark it left proves to be the one (write_back.h), and
  // removes that file. Returns what the operator is to be told once, or an empty text when there was
  // nothing to finish. Throws Failure 3343 when the file carries the mark and no file can be proven to be
  // the one (nothing is changed), 3045 when it is in use, or the failure of the write-back.
  std::string FinishInterruptedWriteBack(const std::string& path);

  // Removes what a repair of `path` left when it was killed (its fresh file with its companions, and a
  // copy of the original cut short), which only a file that carries no mark of a write-back makes scratch.
  // Never a kept damaged copy, never a folder. Never throws Failure: a leftover that cannot be removed
  // stays.
  void RemoveRepairLeftovers(const std::string& path) noexcept;

  // True when `path` opens, read-only, as a database whose schema can be read. Changes nothing on disk
  // and never throws.
  bool OpensAsDatabase(const std::string& path) noexcept;

  // Returns when `path` opens and SQLite's quick check finds nothing wrong in it. Throws Failure 3049 naming
  // the path and the first problem found when the check finds one, or what opening the file throws.
  void CheckSound(const std::string& path);

  // The file system this engine works through.
  platform::FileSystem& Files() const noexcept { return files_; }

 private:
  platform::FileSystem& files_;
  DatabaseLayer layer_;
  std::unique_ptr<Workspace> workspace_;
  std::shared_ptr<catalog::OpenFiles> open_files_;
};

}  // namespace collegamenti::engine
