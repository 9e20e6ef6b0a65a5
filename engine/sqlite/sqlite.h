// Thin RAII owners of SQLite handles for the rest of engine/, and the translation of SQLite result codes
// into Failure. The only header of the project that includes sqlite3.h; nothing outside engine/ includes it.
//
// Outside input (table names from any file, paths) reaches SQL only as bound parameters or through
// QuoteIdentifier.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_state.h"
#include "platform/file_system.h"
#include "platform/lock_wait.h"

namespace collegamenti::engine {

// An identifier in double quotes, inner double quotes doubled: safe for any name, whatever it contains.
std::string QuoteIdentifier(std::string_view name);

// How long one statement waits for a lock another connection holds on a file before it fails as in use
// (3045), and how long all the waits of one run may add up to: a lock held for minutes costs a run of many
// statements the whole budget once, not one wait per statement. Once the budget is spent, a statement that
// meets a lock fails at once.
// The run lock's waits share the same bound and budget (platform/lock_wait.h).
inline constexpr int kLockWaitMilliseconds = platform::kLockWaitMilliseconds;
inline constexpr int kLockWaitBudgetMilliseconds = platform::kLockWaitBudgetMilliseconds;

// The Failure for a SQLite result code met on `what` (a file or table, named in the text): the engine's one
// map from SQLite's results to its numbers and Italian texts, used wherever SQLite fails. `db`, when given,
// adds SQLite's own words where they say more than the code does. Never throws.
Failure FailureFor(int result_code, const std::string& what, sqlite3* db = nullptr);

// Gives the run its whole lock-wait budget again (called when the engine starts). Never throws.
void RenewLockWaitBudget() noexcept;

// How a connection is opened. ReadWriteDamagedSchema is for the repair alone: it opens for writing
// without reading the schema first, so that a file whose schema pages are damaged can still be read page by
// page. Scratch is for a file of the engine's own, created empty just before (a repair's fresh file): it is
// opened for writing as it is, without the checks that tell an existing database from other files.
enum class OpenMode { ReadWrite, ReadOnly, ReadWriteDamagedSchema, Scratch };

// One open connection. Move-only; closes on destruction.
class Connection {
 public:
  // Opens an existing file (never creates one), through the VFS named `vfs` (SQLite's default when null);
  // `files` answers what the path names before SQLite sees it, and must outlive the connection.
  // Throws Failure with the engine's number for a missing file, a folder, an invalid path, a file that is
  // not a database or is damaged, locked or unreadable.
  Connection(platform::FileSystem& files, const std::string& path, OpenMode mode, const char* vfs = nullptr);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* Handle() const noexcept { return db_; }
  const std::string& Path() const noexcept { return path_; }
  // The file system the connection was opened through.
  platform::FileSystem& Files() const noexcept { return *files_; }
  // The name of the SQLite VFS its main database is read and written through (null when it cannot be
  // had), so that the files made on its behalf go through the same one.
  const char* Vfs() const noexcept;

  // Runs SQL that takes no parameters and returns no rows. Throws Failure (see Fail).
  void Execute(const char* sql);

  // Whether a statement that meets another connection's lock waits for it (platform::PauseForLock) or fails
  // at once with SQLITE_BUSY (3045). A connection waits from its open on. Never throws.
  void WaitForLocks(bool wait) noexcept;

  // Reads the schema, which tells a database from any other file and a damaged one from a sound one, and
  // rolls back a hot journal left by a crash: what the open does itself in every mode but
  // ReadWriteDamagedSchema. Throws Failure as the constructor does.
  void ReadSchema();

  // Throws the Failure that matches the connection's last error, with `what` (a file or table name) in the
  // text. Never returns.
  [[noreturn]] void Fail(int result_code, const std::string& what) const;

 private:
  friend class Statement;
  // A statement prepared on this connection and kept for the next Statement of the same SQL: the few
  // catalog queries of one link are run several times on one connection, and parsing and planning them
  // costs more than running them. A statement still in use when the connection goes is finalised by its
  // Statement instead.
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    bool orphaned = false;
  };
  void ReleaseStatements() noexcept;

  platform::FileSystem* files_;
  sqlite3* db_ = nullptr;
  std::string path_;
  mutable std::vector<std::shared_ptr<CachedStatement>> statements_;
};

// How long a statement is meant to live. Reused: handed back to its connection, on destruction, for the
// next Statement of the same SQL. Once: finalised with its Statement (SQL that carries its values, run
// once). Held: kept by its owner and run many times, finalised with it.
enum class Lifetime { Reused, Once, Held };

// One prepared statement. Move-only; on destruction it is finalised, or reset and handed back to its
// connection for reuse.
class Statement {
 public:
  // Throws Failure if the SQL cannot be prepared.
  Statement(const Connection& connection, std::string_view sql, Lifetime lifetime = Lifetime::Reused);

  // The statement, or nothing when SQLite cannot prepare the SQL, with its result code in `result` when
  // given: for callers that pass over SQL SQLite refuses (and run on a thread that must not throw for it).
  // Throws only when memory runs out.
  static std::optional<Statement> TryPrepare(const Connection& connection, std::string_view sql,
                                             Lifetime lifetime = Lifetime::Reused, int* result = nullptr);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds a parameter (1-based). Text is bound as a copy.
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::int64_t value);
  Statement& BindNull(int index);
  Statement& BindReal(int index, double value);
  // A copy of a value SQLite handed over (a column of another statement, say); nullptr binds NULL.
  Statement& Bind(int index, const sqlite3_value* value);
  // Text or a blob bound without a copy: the bytes must stay as they are until the statement is reset.
  Statement& BindUnowned(int index, std::string_view text);
  Statement& BindBlobUnowned(int index, std::string_view bytes);

  // Steps once: true while a row is available, false when done. Throws Failure on error.
  bool Step();
  // Steps once and gives SQLite's result code (SQLITE_ROW, SQLITE_DONE or the error). Never throws.
  int StepResult() noexcept;
  // Makes the statement ready to run again, its parameters cleared. Never throws.
  void Reset() noexcept;

  // Column values of the current row.
  std::string Text(int column) const;
  std::int64_t Integer(int column) const;
  bool IsNull(int column) const;
  int ColumnType(int column) const;
  int ColumnCount() const;

  // Steps to the end, for statements that return no rows. Throws Failure on error.
  void Run();

 private:
  Statement(const Connection& connection, std::string_view sql, Lifetime lifetime, int* result);
  // What a bind returned: this statement, or the connection's Failure for it.
  Statement& Bound(int result);
  void Release() noexcept;

  const Connection* connection_;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<Connection::CachedStatement> cached_;
};

}  // namespace collegamenti::engine
