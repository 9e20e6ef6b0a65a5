#include "engine/sqlite/sqlite.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/errors.h"
#include "platform/file_system.h"
#include "platform/lock_wait.h"

namespace collegamenti::engine {
namespace {

// How many prepared statements a connection keeps for reuse.
constexpr std::size_t kCachedStatements = 16;

// SQLite's busy handler: called with the number of times it has already been called for the same lock.
// Pauses within the wait of one statement and the run's budget (platform/lock_wait.h); returns 0 (give up,
// SQLITE_BUSY) once either is spent.
int WaitForLock(void* /*unused*/, int calls) {
  return platform::PauseForLock(calls) ? 1 : 0;
}

// Checks the path before SQLite sees it, so that a missing file, a missing folder and a folder each get
// their own number (SQLite reports all three as "cannot open").
void CheckExistingFile(platform::FileSystem& files, const std::string& path) {
  if (path.empty()) {
    throw Failure(kInvalidPath, "'' non è un percorso valido.");
  }
  if (path.find('\0') != std::string::npos) {
    // The operating system would read the name only up to the NUL: a different file.
    throw Failure(kInvalidPath, Quoted(path) + " non è un percorso valido.");
  }
  switch (files.TargetKindOf(path)) {
    case platform::PathKind::Forbidden:
      throw Failure(kReadOnly, "Impossibile accedere a " + Quoted(path) + ": mancano le autorizzazioni.");
    case platform::PathKind::Missing:
      if (!files.FolderOfExists(path)) {
        throw Failure(kInvalidPath, Quoted(path) + " non è un percorso valido: la cartella non esiste.");
      }
      throw Failure(kFileNotFound, "Impossibile trovare il file " + Quoted(path) + ".");
    case platform::PathKind::Folder:
      throw Failure(kInvalidPath, Quoted(path) + " è una cartella, non un file di database.");
    case platform::PathKind::File:
      break;
    case platform::PathKind::Other:
      // A device or a pipe: SQLite would take it for an empty database and write a journal beside it.
      throw Failure(kNotADatabase, Quoted(path) + " non è un file di database.");
    case platform::PathKind::Link:
    case platform::PathKind::Unknown:
      throw Failure(kInvalidPath, Quoted(path) + " non è un percorso valido.");
  }
  if (files.SizeOf(path) == 0) {
    // SQLite would take an empty file for an empty database; a data file of zero bytes is not one.
    throw Failure(kNotADatabase, "Formato di database non riconosciuto: " + Quoted(path) + " è vuoto.");
  }
}

}  // namespace

namespace {

// What a result code of SQLite means, in Italian, for the codes that have no number of their own.
const char* MeaningOf(int primary) {
  switch (primary) {
    case SQLITE_ERROR:
      return "istruzione non eseguibile";
    case SQLITE_INTERNAL:
      return "errore interno del motore";
    case SQLITE_ABORT:
      return "operazione annullata";
    case SQLITE_INTERRUPT:
      return "operazione interrotta";
    case SQLITE_NOTFOUND:
      return "operazione sconosciuta";
    case SQLITE_PROTOCOL:
      return "i blocchi del file non hanno potuto essere presi";
    case SQLITE_SCHEMA:
      return "lo schema del database è cambiato durante l'operazione";
    case SQLITE_TOOBIG:
      return "un valore supera la dimensione massima ammessa";
    case SQLITE_CONSTRAINT:
      return "un vincolo della tabella rifiuta i dati";
    case SQLITE_MISMATCH:
      return "tipo di dato non ammesso";
    case SQLITE_MISUSE:
      return "uso non corretto del motore";
    case SQLITE_NOLFS:
      return "il sistema non gestisce file così grandi";
    case SQLITE_RANGE:
      return "parametro fuori intervallo";
    default:
      return "errore sconosciuto";
  }
}

}  // namespace

Failure FailureFor(int result_code, const std::string& what, sqlite3* db) {
  const int primary = result_code & 0xff;
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return {kFileInUse, "Il file " + Quoted(what) + " è già in uso da parte di un altro processo."};
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return {kReadOnly, "Impossibile scrivere in " + Quoted(what) +
                             ": il file è di sola lettura o mancano le autorizzazioni."};
    case SQLITE_CANTOPEN:
      // The file itself was there (a missing file or folder is told apart before SQLite sees a path): no
      // permission to read it, or to create the companion files beside it (a journal, the shared-memory
      // file of a database in WAL mode).
      return {kReadOnly,
              "Impossibile aprire il file " + Quoted(what) +
                  ": mancano le autorizzazioni per leggerlo, o per creare accanto a esso i file di appoggio"
                  " del database."};
    case SQLITE_NOTADB:
      return {kNotADatabase, "Formato di database non riconosciuto: " + Quoted(what) + "."};
    case SQLITE_CORRUPT:
      return {kDatabaseDamaged, "Il database " + Quoted(what) + " è danneggiato."};
    case SQLITE_FULL:
      return {kDiskFull, "Spazio su disco insufficiente per " + Quoted(what) + "."};
    case SQLITE_IOERR:
      return {kDiskOrNetworkError, "Errore del disco durante l'accesso a " + Quoted(what) + "."};
    case SQLITE_NOMEM:
      return {kOutOfMemory, "Memoria esaurita."};
    default: {
      std::string text = "Errore del motore di database su " + Quoted(what) + ": " + MeaningOf(primary);
      // SQLite's own words, when they say more than the code does ("no such table: x").
      const char* detail = db != nullptr ? sqlite3_errmsg(db) : nullptr;
      if (detail != nullptr && std::string_view(detail) != sqlite3_errstr(result_code) &&
          std::string_view(detail) != sqlite3_errstr(primary)) {
        text += std::string(" (") + detail + ")";
      }
      return {kEngineError, text + "."};
    }
  }
}

void RenewLockWaitBudget() noexcept {
  platform::RenewLockWaitBudget();
}

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.push_back('"');
  for (char c : name) {
    if (c == '"') {
      quoted.push_back('"');
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

Connection::Connection(platform::FileSystem& files, const std::string& path, OpenMode mode, const char* vfs)
    : files_(&files), path_(path) {
  if (mode != OpenMode::Scratch) {
    CheckExistingFile(files, path);
  }
  const int flags = (mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  // A relative path that begins with "file:" would be read as a URI where SQLite was built to accept URIs
  // everywhere; "./" in front keeps it the file it names.
  const std::string file_name = files.DatabaseLayerPath(path.rfind("file:", 0) == 0 ? "./" + path : path);
  const int opened = sqlite3_open_v2(file_name.c_str(), &db_, flags, vfs);
  if (opened != SQLITE_OK) {
    const Failure failure = FailureFor(opened, path, db_);
    sqlite3_close(db_);
    db_ = nullptr;
    throw failure;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_handler(db_, WaitForLock, nullptr);
  if (mode == OpenMode::ReadWriteDamagedSchema || mode == OpenMode::Scratch) {
    return;
  }
  try {
    ReadSchema();
  } catch (const Failure&) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

void Connection::ReadSchema() {
  // Reading the schema is what tells a database from any other file, and a damaged one from a sound one;
  // it also rolls back a hot journal left by a crash.
  const int probed = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  if (probed != SQLITE_OK) {
    throw FailureFor(probed, path_, db_);
  }
}

void Connection::WaitForLocks(bool wait) noexcept {
  sqlite3_busy_handler(db_, wait ? WaitForLock : nullptr, nullptr);
}

Connection::~Connection() {
  ReleaseStatements();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
  }
}

const char* Connection::Vfs() const noexcept {
  sqlite3_vfs* vfs = nullptr;
  if (db_ == nullptr || sqlite3_file_control(db_, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs == nullptr) {
    return nullptr;
  }
  return vfs->zName;
}

Connection::Connection(Connection&& other) noexcept
    : files_(other.files_),
      db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      statements_(std::exchange(other.statements_, {})) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    ReleaseStatements();
    if (db_ != nullptr) {
      sqlite3_close_v2(db_);
    }
    files_ = other.files_;
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    statements_ = std::exchange(other.statements_, {});
  }
  return *this;
}

void Connection::ReleaseStatements() noexcept {
  for (const std::shared_ptr<CachedStatement>& cached : statements_) {
    if (cached->in_use) {
      cached->orphaned = true;
    } else {
      sqlite3_finalize(cached->stmt);
    }
  }
  statements_.clear();
}

void Connection::Execute(const char* sql) {
  const int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    Fail(result, path_);
  }
}

void Connection::Fail(int result_code, const std::string& what) const {
  throw FailureFor(result_code, what, db_);
}

Statement::Statement(const Connection& connection, std::string_view sql, Lifetime lifetime)
    : Statement(connection, sql, lifetime, nullptr) {}

std::optional<Statement> Statement::TryPrepare(const Connection& connection, std::string_view sql,
                                               Lifetime lifetime, int* result) {
  int prepared = SQLITE_OK;
  Statement statement(connection, sql, lifetime, &prepared);
  if (result != nullptr) {
    *result = prepared;
  }
  if (prepared != SQLITE_OK || statement.stmt_ == nullptr) {
    return std::nullopt;
  }
  return statement;
}

// Prepares `sql`, or takes a statement of the same SQL that the connection keeps. A failure to prepare
// throws, or, when `result` is given, is left there with the statement empty.
Statement::Statement(const Connection& connection, std::string_view sql, Lifetime lifetime, int* result)
    : connection_(&connection) {
  if (lifetime == Lifetime::Reused) {
    for (const std::shared_ptr<Connection::CachedStatement>& cached : connection.statements_) {
      if (!cached->in_use && cached->sql == sql) {
        cached->in_use = true;
        cached_ = cached;
        stmt_ = cached->stmt;
        return;
      }
    }
  }
  const int prepared =
      sqlite3_prepare_v3(connection.Handle(), sql.data(), static_cast<int>(sql.size()),
                         lifetime == Lifetime::Held ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
  if (prepared != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    if (result == nullptr) {
      connection.Fail(prepared, connection.Path());
    }
    *result = prepared;
    return;
  }
  if (lifetime == Lifetime::Reused && stmt_ != nullptr && connection.statements_.size() < kCachedStatements) {
    cached_ = std::make_shared<Connection::CachedStatement>(
        Connection::CachedStatement{std::string(sql), stmt_, true, false});
    connection.statements_.push_back(cached_);
  }
}

Statement::~Statement() {
  Release();
}

void Statement::Release() noexcept {
  if (cached_ && !cached_->orphaned) {
    // Reset ends the statement's read of the file, as finalising would; the bindings go with it.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  cached_.reset();
  stmt_ = nullptr;
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(std::move(other.cached_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    connection_ = other.connection_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = std::move(other.cached_);
  }
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  return Bound(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::Bind(int index, std::int64_t value) {
  return Bound(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::BindNull(int index) {
  return Bound(sqlite3_bind_null(stmt_, index));
}

Statement& Statement::BindReal(int index, double value) {
  return Bound(sqlite3_bind_double(stmt_, index, value));
}

Statement& Statement::Bind(int index, const sqlite3_value* value) {
  return Bound(value != nullptr ? sqlite3_bind_value(stmt_, index, value) : sqlite3_bind_null(stmt_, index));
}

Statement& Statement::BindUnowned(int index, std::string_view text) {
  return Bound(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Statement& Statement::BindBlobUnowned(int index, std::string_view bytes) {
  return Bound(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
}

Statement& Statement::Bound(int result) {
  if (result != SQLITE_OK) {
    connection_->Fail(result, connection_->Path());
  }
  return *this;
}

int Statement::StepResult() noexcept {
  return sqlite3_step(stmt_);
}

void Statement::Reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::Step() {
  const int result = sqlite3_step(stmt_);
  if (result == SQLITE_ROW) {
    return true;
  }
  if (result == SQLITE_DONE) {
    return false;
  }
  connection_->Fail(result, connection_->Path());
}

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::Integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int Statement::ColumnType(int column) const {
  return sqlite3_column_type(stmt_, column);
}

int Statement::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

void Statement::Run() {
  while (Step()) {
  }
}

}  // namespace collegamenti::engine
