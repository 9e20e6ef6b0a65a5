// DBEngine::RepairDatabase: brings a file to a state that passes the integrity check, keeping every row
// that can still be read.
//
// A sound file is left as it is. When only indexes disagree with their tables, they are rebuilt in place
// (and the rebuild is kept only if the check then passes). Otherwise every readable row is salvaged, table
// by table, into a fresh file beside the original; the fresh file is checked and synced, the damaged
// original is kept under a new name beside it, and the fresh file takes the original's name.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/file_steps.h"
#include "engine/sqlite.h"
#include "platform/files.h"

namespace collegamenti::engine {
namespace {

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// The name under which the fresh file is built, and the name the damaged original is kept under.
constexpr const char* kFreshSuffix = ".riparazione";
constexpr const char* kKeptSuffix = ".danneggiato";
// The schema name the fresh file is attached under while rows are copied into it.
constexpr const char* kFreshSchema = "riparato";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool SameNameIgnoringCase(std::string_view first, std::string_view second) {
  if (first.size() != second.size()) {
    return false;
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(first[i]) != lower(second[i])) {
      return false;
    }
  }
  return true;
}

// Names SQLite keeps for itself; they cannot be created by a CREATE statement.
bool InternalName(std::string_view name) {
  return name.size() >= 7 && SameNameIgnoringCase(name.substr(0, 7), "sqlite_");
}

// A failure that means "these bytes could not be read" rather than "the repair cannot go on".
bool IsReadDamage(const Failure& failure) {
  return failure.Number() == kDatabaseDamaged || failure.Number() == kDiskOrNetworkError;
}

bool IsReadDamage(int result_code) {
  const int primary = result_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_IOERR || primary == SQLITE_NOTADB;
}

// One row of the schema table.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;
};

std::vector<SchemaObject> ReadSchema(const Connection& database) {
  std::vector<SchemaObject> objects;
  Statement rows(database, "SELECT type, name, sql FROM main.sqlite_schema ORDER BY rowid");
  while (rows.Step()) {
    objects.push_back({rows.Text(0), rows.Text(1), rows.IsNull(2) ? std::string() : rows.Text(2)});
  }
  return objects;
}

// A prepared statement on a raw handle, for the row copy: its values are handed from one statement to
// another as they are (integer, real, text, blob or NULL), which the engine's text-based Statement cannot do.
class RawStatement {
 public:
  RawStatement(const Connection& connection, const std::string& sql) : connection_(connection) {
    const int result = sqlite3_prepare_v2(connection.Handle(), sql.c_str(), -1, &statement_, nullptr);
    if (result != SQLITE_OK) {
      connection.Fail(result, connection.Path());
    }
  }
  ~RawStatement() { sqlite3_finalize(statement_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  sqlite3_stmt* Get() const noexcept { return statement_; }
  // Steps once and returns SQLITE_ROW, SQLITE_DONE or the error code, without throwing.
  int Step() noexcept { return sqlite3_step(statement_); }
  void Reset() noexcept {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  [[noreturn]] void Fail(int result) const { connection_.Fail(result, connection_.Path()); }

 private:
  const Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

// Runs one CREATE statement taken from the damaged file's schema on the fresh file. The text is data from
// the file, so it runs only if it is the kind of statement SQLite itself stores for an object of that type,
// and exactly one statement.
void RunStoredCreate(const Connection& fresh, const SchemaObject& object) {
  const char* const allowed[][2] = {{"table", "CREATE TABLE "}, {"table", "CREATE VIRTUAL TABLE "},
                                    {"index", "CREATE INDEX "}, {"index", "CREATE UNIQUE INDEX "},
                                    {"view", "CREATE VIEW "},   {"trigger", "CREATE TRIGGER "}};
  bool recognised = false;
  for (const auto& [type, prefix] : allowed) {
    recognised = recognised || (object.type == type && StartsWith(object.sql, prefix));
  }
  const auto refuse = [&object](const std::string& why) {
    throw Failure(kDatabaseDamaged, "Impossibile ricreare " + Quoted(object.name) + ": " + why + ".");
  };
  if (!recognised) {
    refuse("la definizione salvata nel file non è valida");
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int prepared = sqlite3_prepare_v2(fresh.Handle(), object.sql.c_str(),
                                          static_cast<int>(object.sql.size()), &statement, &tail);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(statement, sqlite3_finalize);
  if (prepared != SQLITE_OK || statement == nullptr) {
    refuse(std::string("la definizione salvata nel file non è valida (") + sqlite3_errmsg(fresh.Handle()) +
           ")");
  }
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') {
      refuse("la definizione salvata nel file contiene più di un'istruzione");
    }
  }
  const int result = sqlite3_step(statement);
  if (result != SQLITE_DONE) {
    refuse(std::string(sqlite3_errmsg(fresh.Handle())));
  }
}

bool ObjectExists(const Connection& connection, const std::string& schema, const std::string& name) {
  Statement lookup(connection, "SELECT 1 FROM " + QuoteIdentifier(schema) +
                                   ".sqlite_schema WHERE name = ?1 COLLATE NOCASE");
  lookup.Bind(1, name);
  return lookup.Step();
}

// How the rows of one table are read and written.
struct TableShape {
  std::string source;       // main."T"
  std::string destination;  // riparato."T"
  std::string columns;      // the quoted columns to copy, the row id first when there is one to keep
  int column_count = 0;
  std::string row_id;     // the name that reaches the row id, "" when there is none to keep
  std::string key_order;  // ORDER BY terms of the primary key, for a table without row ids
  std::string key_order_descending;
};

TableShape ShapeOf(const Connection& database, const std::string& table) {
  TableShape shape;
  shape.source = "main." + QuoteIdentifier(table);
  shape.destination = std::string(kFreshSchema) + "." + QuoteIdentifier(table);

  std::vector<std::string> all_names;
  std::vector<std::string> copied;
  std::vector<std::pair<std::int64_t, std::string>> key;
  Statement columns(database, "SELECT name, hidden, pk FROM pragma_table_xinfo(?1, 'main') ORDER BY cid");
  columns.Bind(1, table);
  while (columns.Step()) {
    all_names.push_back(columns.Text(0));
    // Generated columns (hidden 2 and 3) are computed, not stored: they cannot be written.
    if (columns.Integer(1) == 0) {
      copied.push_back(QuoteIdentifier(columns.Text(0)));
    }
    if (columns.Integer(2) > 0) {
      key.emplace_back(columns.Integer(2), QuoteIdentifier(columns.Text(0)));
    }
  }
  Statement kind(database, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'");
  kind.Bind(1, table);
  const bool without_row_id = kind.Step() && kind.Integer(0) != 0;

  if (!without_row_id) {
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
      bool shadowed = false;
      for (const std::string& name : all_names) {
        shadowed = shadowed || SameNameIgnoringCase(name, candidate);
      }
      if (!shadowed) {
        shape.row_id = candidate;
        break;
      }
    }
  }
  std::sort(key.begin(), key.end());
  for (const auto& [position, name] : key) {
    shape.key_order += (shape.key_order.empty() ? "" : ", ") + name;
    shape.key_order_descending += (shape.key_order_descending.empty() ? "" : ", ") + name + " DESC";
  }
  if (!shape.row_id.empty()) {
    copied.insert(copied.begin(), shape.row_id);
  }
  for (const std::string& name : copied) {
    shape.columns += (shape.columns.empty() ? "" : ", ") + name;
  }
  shape.column_count = static_cast<int>(copied.size());
  return shape;
}

// How far a row-by-row copy got.
struct CopyOutcome {
  bool reached_end = false;  // false: the read stopped at damage
  std::int64_t rows_read = 0;
  std::int64_t last_row_id = 0;  // of the last row read, when the first column is the row id
};

// Copies rows one at a time from a reading statement to an insert, skipping a row that the fresh table
// refuses (a constraint its data no longer meets). Stops at the end or at the first damage met.
CopyOutcome CopyRowByRow(RawStatement& read, RawStatement& insert, int column_count, bool first_is_row_id) {
  CopyOutcome outcome;
  for (;;) {
    const int stepped = read.Step();
    if (stepped == SQLITE_DONE) {
      outcome.reached_end = true;
      return outcome;
    }
    if (stepped != SQLITE_ROW) {
      if (IsReadDamage(stepped)) {
        return outcome;
      }
      read.Fail(stepped);
    }
    ++outcome.rows_read;
    if (first_is_row_id) {
      outcome.last_row_id = sqlite3_column_int64(read.Get(), 0);
    }
    for (int column = 0; column < column_count; ++column) {
      sqlite3_bind_value(insert.Get(), column + 1, sqlite3_column_value(read.Get(), column));
    }
    const int inserted = insert.Step();
    insert.Reset();
    const int refused = inserted & 0xff;
    if (inserted != SQLITE_DONE && refused != SQLITE_CONSTRAINT && refused != SQLITE_MISMATCH) {
      insert.Fail(inserted);  // the fresh file itself failed (disk full, ...): the repair cannot go on
    }
  }
}

// The next probe point past `after` on a ladder that is dense near zero, where row ids usually are:
// -2^62, ..., -2, -1, 0, 1, 2, 4, ..., 2^62, then the largest row id.
std::int64_t NextLandmark(std::int64_t after) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (after < -1) {
    for (int power = 62; power >= 0; --power) {
      const std::int64_t landmark = -(std::int64_t{1} << power);
      if (landmark > after) {
        return landmark;
      }
    }
  }
  if (after < 1) {
    return after + 1;
  }
  for (int power = 1; power <= 62; ++power) {
    const std::int64_t landmark = std::int64_t{1} << power;
    if (landmark > after) {
      return landmark;
    }
  }
  return kMost;
}

// The smallest row id after `after` from which the table can be read again, or nothing when no readable
// row follows. Probes up the ladder past the damage, then halves the last gap back.
std::optional<std::int64_t> NextReadableStart(const Connection& database, const TableShape& shape,
                                              std::int64_t after) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  RawStatement probe(database, "SELECT " + shape.row_id + " FROM " + shape.source + " WHERE " + shape.row_id +
                                   " >= ?1 ORDER BY " + shape.row_id + " LIMIT 1");
  enum class Probe { Readable, End, Damaged };
  const auto try_from = [&probe](std::int64_t start) {
    probe.Reset();
    sqlite3_bind_int64(probe.Get(), 1, start);
    const int stepped = probe.Step();
    if (stepped == SQLITE_ROW) {
      return Probe::Readable;
    }
    if (stepped == SQLITE_DONE) {
      return Probe::End;
    }
    if (IsReadDamage(stepped)) {
      return Probe::Damaged;
    }
    probe.Fail(stepped);
  };

  std::int64_t failed = after;  // the last start known to be unreadable
  for (;;) {
    if (failed == kMost) {
      return std::nullopt;
    }
    const std::int64_t start = NextLandmark(failed);
    const Probe found = try_from(start);
    if (found == Probe::Damaged) {
      failed = start;
      continue;
    }
    // Between `failed` and `start` there may be readable rows: halve the gap back to its lower end.
    std::int64_t good = start;
    bool good_is_end = found == Probe::End;
    for (;;) {
      const std::uint64_t gap = static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(failed);
      if (gap <= 1) {
        break;
      }
      const std::int64_t middle = failed + static_cast<std::int64_t>(gap / 2);
      const Probe at_middle = try_from(middle);
      if (at_middle == Probe::Damaged) {
        failed = middle;
      } else {
        good = middle;
        good_is_end = at_middle == Probe::End;
      }
    }
    if (good_is_end) {
      return std::nullopt;
    }
    return good;
  }
}

// Copies every readable row of `table` from the damaged file into the fresh one (attached to `database`).
void SalvageRows(const Connection& database, const std::string& table) {
  const TableShape shape = ShapeOf(database, table);
  if (shape.column_count == 0) {
    return;
  }
  // Tables that a virtual table made for itself in the fresh file start with rows of their own.
  Statement(database, "DELETE FROM " + shape.destination).Run();

  // The whole table at once, when it can be read whole.
  try {
    Statement(database, "INSERT INTO " + shape.destination + " (" + shape.columns + ") SELECT " +
                            shape.columns + " FROM " + shape.source)
        .Run();
    return;
  } catch (const Failure& failure) {
    if (!IsReadDamage(failure) && failure.Number() != kEngineError) {
      throw;
    }
  }
  // The failed statement left nothing behind; now row by row, around the damage.
  std::string values;
  for (int column = 1; column <= shape.column_count; ++column) {
    values += (column == 1 ? "?" : ", ?") + std::to_string(column);
  }
  const std::string insert_verb = shape.row_id.empty() ? "INSERT OR IGNORE INTO " : "INSERT INTO ";
  RawStatement insert(database,
                      insert_verb + shape.destination + " (" + shape.columns + ") VALUES (" + values + ")");

  if (!shape.row_id.empty()) {
    std::optional<std::int64_t> start = std::numeric_limits<std::int64_t>::min();
    while (start) {
      RawStatement read(database, "SELECT " + shape.columns + " FROM " + shape.source + " WHERE " +
                                      shape.row_id + " >= ?1 ORDER BY " + shape.row_id);
      sqlite3_bind_int64(read.Get(), 1, *start);
      const CopyOutcome outcome = CopyRowByRow(read, insert, shape.column_count, true);
      if (outcome.reached_end) {
        return;
      }
      // The read stopped at damage after the last row it delivered, or at its very start.
      start = NextReadableStart(database, shape, outcome.rows_read > 0 ? outcome.last_row_id : *start);
    }
    return;
  }
  // Without row ids: the rows in key order up to the damage, then in reverse key order back to it.
  RawStatement forward(database, "SELECT " + shape.columns + " FROM " + shape.source +
                                     (shape.key_order.empty() ? "" : " ORDER BY " + shape.key_order));
  if (CopyRowByRow(forward, insert, shape.column_count, false).reached_end || shape.key_order.empty()) {
    return;
  }
  RawStatement backward(database, "SELECT " + shape.columns + " FROM " + shape.source + " ORDER BY " +
                                      shape.key_order_descending);
  CopyRowByRow(backward, insert, shape.column_count, false);
}

// True when every problem the check found is an index that disagrees with its table: rebuilding the
// indexes from the tables then repairs the file.
bool OnlyIndexesAtFault(const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    const bool about_index =
        (StartsWith(problem, "row ") && problem.find(" missing from index ") != std::string::npos) ||
        StartsWith(problem, "wrong # of entries in index ") ||
        StartsWith(problem, "non-unique entry in index ");
    if (!about_index) {
      return false;
    }
  }
  return !problems.empty();
}

// Rebuilds every index inside a transaction that is kept only if the file then passes the check; otherwise
// the file goes back to exactly what it was.
bool RebuildIndexes(Connection& database) {
  database.Execute("BEGIN");
  bool sound = false;
  try {
    database.Execute("REINDEX");
    sound = IntegrityProblems(database, "integrity_check").empty();
  } catch (const Failure&) {
    sound = false;
  }
  if (sound) {
    database.Execute("COMMIT");
    return true;
  }
  if (sqlite3_get_autocommit(database.Handle()) == 0) {
    database.Execute("ROLLBACK");
  }
  return false;
}

// A name beside `path` that nothing uses yet, made by appending `suffix` and, when needed, a number; the
// file is created (empty) in the same step, so two runs can never pick the same one.
std::string CreateFreshBeside(const std::string& path, const std::string& suffix) {
  for (int number = 1;; ++number) {
    const std::string candidate =
        path + suffix + (number == 1 ? std::string() : "-" + std::to_string(number));
    const int error = CreateNewEmptyFile(candidate);
    if (error == 0) {
      return candidate;
    }
    if (error == EEXIST && number < 1000) {
      continue;
    }
    if (error == ENOSPC) {
      throw Failure(kDiskFull, "Spazio su disco insufficiente per " + Quoted(candidate) + ".");
    }
    throw Failure(kReadOnly, "Impossibile creare " + Quoted(candidate) + " per riparare " + Quoted(path) +
                                 " (errore di sistema " + std::to_string(error) + ").");
  }
}

// Settings of the file as a whole that a fresh copy keeps.
struct FileSettings {
  std::int64_t page_size = 4096;
  std::int64_t auto_vacuum = 0;
  std::string encoding = "UTF-8";
  std::int64_t user_version = 0;
  std::int64_t application_id = 0;
  bool write_ahead_log = false;
};

FileSettings ReadSettings(const Connection& database) {
  FileSettings settings;
  const auto number = [&database](const char* sql, std::int64_t fallback) {
    Statement read(database, sql);
    return read.Step() ? read.Integer(0) : fallback;
  };
  settings.page_size = number("PRAGMA main.page_size", 4096);
  settings.auto_vacuum = number("PRAGMA main.auto_vacuum", 0);
  settings.user_version = number("PRAGMA main.user_version", 0);
  settings.application_id = number("PRAGMA main.application_id", 0);
  Statement encoding(database, "PRAGMA main.encoding");
  if (encoding.Step()) {
    const std::string text = encoding.Text(0);
    for (const char* known : {"UTF-8", "UTF-16le", "UTF-16be"}) {
      if (text == known) {
        settings.encoding = known;
      }
    }
  }
  settings.write_ahead_log = JournalModeOf(database) == "wal";
  return settings;
}

// Gives the new, empty fresh file the settings that must be fixed before its first table.
void PrepareFresh(const std::string& fresh, const FileSettings& settings) {
  sqlite3* handle = nullptr;
  const int opened =
      sqlite3_open_v2(fresh.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(handle, sqlite3_close);
  const std::string sql = "PRAGMA page_size = " + std::to_string(settings.page_size) +
                          "; PRAGMA auto_vacuum = " + std::to_string(settings.auto_vacuum) +
                          "; PRAGMA encoding = '" + settings.encoding +
                          "'; PRAGMA user_version = " + std::to_string(settings.user_version) +
                          "; PRAGMA application_id = " + std::to_string(settings.application_id) + ";";
  if (opened != SQLITE_OK || sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int code = handle != nullptr ? sqlite3_errcode(handle) : opened;
    if ((code & 0xff) == SQLITE_FULL) {
      throw Failure(kDiskFull, "Spazio su disco insufficiente per " + Quoted(fresh) + ".");
    }
    throw Failure(kEngineError, "Impossibile preparare " + Quoted(fresh) + ": " +
                                    (handle != nullptr ? sqlite3_errmsg(handle) : "errore sconosciuto") +
                                    ".");
  }
}

// Removes the fresh file unless the repair got to the end.
class FreshFile {
 public:
  explicit FreshFile(std::string path) : path_(std::move(path)) {}
  ~FreshFile() {
    if (!done_) {
      RemoveQuietly(path_);
      RemoveQuietly(path_ + "-journal");
      RemoveQuietly(path_ + "-wal");
      RemoveQuietly(path_ + "-shm");
    }
  }
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;
  const std::string& Path() const noexcept { return path_; }
  void Done() noexcept { done_ = true; }

 private:
  std::string path_;
  bool done_ = false;
};

// Keeps the damaged original under a name of its own beside it, never over an earlier kept copy, and puts
// the fresh file in its place. The original's bytes stay reachable at every instant.
std::string SwapInFresh(const std::string& path, const std::string& fresh) {
  const std::filesystem::path original = platform::PathFromUtf8(path);
  for (int number = 1;; ++number) {
    const std::string kept =
        path + kKeptSuffix + (number == 1 ? std::string() : "-" + std::to_string(number));
    const std::filesystem::path kept_path = platform::PathFromUtf8(kept);
    std::error_code error;
    // A second name for the original: it fails rather than replace anything already there.
    std::filesystem::create_hard_link(original, kept_path, error);
    bool linked = !error;
    if (error == std::errc::file_exists || (error && PathTaken(kept))) {
      if (number < 1000) {
        continue;
      }
      throw Failure(kInvalidPath, "Impossibile conservare " + Quoted(path) + ": troppe copie danneggiate.");
    }
    if (!linked) {
      // A file system without hard links: the original moves aside, then the fresh file takes its name.
      std::filesystem::rename(original, kept_path, error);
      if (error) {
        throw Failure(kReadOnly, "Impossibile conservare " + Quoted(path) + " come " + Quoted(kept) + ": " +
                                     error.message() + ".");
      }
    }
    std::filesystem::rename(platform::PathFromUtf8(fresh), original, error);
    if (error) {
      std::error_code ignored;
      if (linked) {
        std::filesystem::remove(kept_path, ignored);
      } else {
        std::filesystem::rename(kept_path, original, ignored);
      }
      throw Failure(kReadOnly, "Impossibile sostituire " + Quoted(path) +
                                   " con la copia riparata: " + error.message() + ".");
    }
    platform::SyncFolderOf(path);
    return kept;
  }
}

void Salvage(std::optional<Connection>& database, const std::string& path) {
  const std::vector<SchemaObject> schema = ReadSchema(*database);
  const FileSettings settings = ReadSettings(*database);
  FreshFile fresh(CreateFreshBeside(path, kFreshSuffix));
  const std::string fresh_path = AbsolutePath(fresh.Path());
  PrepareFresh(fresh_path, settings);

  // Tables and indexes first, so the rows meet the same constraints they did; views and triggers after the
  // rows, so no trigger fires on the copy.
  {
    const Connection target(fresh_path, OpenMode::ReadWrite);
    for (const SchemaObject& object : schema) {
      if ((object.type == "table" || object.type == "index") && !object.sql.empty() &&
          !InternalName(object.name) && !ObjectExists(target, "main", object.name)) {
        RunStoredCreate(target, object);
      }
    }
  }

  {
    Statement attach(*database, "ATTACH DATABASE ?1 AS " + QuoteIdentifier(kFreshSchema));
    attach.Bind(1, fresh_path);
    attach.Run();
  }
  database->Execute((std::string("PRAGMA ") + kFreshSchema + ".journal_mode = MEMORY").c_str());
  database->Execute((std::string("PRAGMA ") + kFreshSchema + ".synchronous = OFF").c_str());
  for (const SchemaObject& object : schema) {
    const bool copied_table =
        object.type == "table" && !StartsWith(object.sql, "CREATE VIRTUAL TABLE ") &&
        (!InternalName(object.name) || SameNameIgnoringCase(object.name, "sqlite_sequence"));
    if (copied_table && ObjectExists(*database, kFreshSchema, object.name)) {
      SalvageRows(*database, object.name);
    }
  }
  database->Execute((std::string("DETACH DATABASE ") + kFreshSchema).c_str());

  {
    Connection target(fresh_path, OpenMode::ReadWrite);
    for (const SchemaObject& object : schema) {
      if ((object.type == "view" || object.type == "trigger") && !object.sql.empty() &&
          !ObjectExists(target, "main", object.name)) {
        RunStoredCreate(target, object);
      }
    }
    const std::vector<std::string> problems = IntegrityProblems(target, "integrity_check");
    if (!problems.empty()) {
      throw Failure(kDatabaseDamaged, "La copia riparata di " + Quoted(path) +
                                          " non ha superato la verifica: " + problems.front());
    }
    if (settings.write_ahead_log) {
      target.Execute("PRAGMA main.journal_mode = WAL");
    }
  }
  CopyModeAndOwner(path, fresh.Path());
  platform::SyncFile(fresh.Path());
  platform::SyncFolderOf(fresh.Path());

  // The original's lock goes with its connection. Nothing may have started writing it since; a journal
  // beside it now would belong to the original, not to the file about to take its name.
  database.reset();
  for (const char* companion : {"-journal", "-wal"}) {
    if (PathTaken(path + companion)) {
      throw Failure(kFileInUse, "Il file " + Quoted(path) + " è già in uso da parte di un altro processo.");
    }
  }
  SwapInFresh(path, fresh.Path());
  fresh.Done();
}

}  // namespace

void DBEngine::RepairDatabase(const std::string& path) {
  // Opening rolls back a hot journal left by a crash; a file that is not a database, or whose schema
  // cannot be read, fails here and is left exactly as it is.
  std::optional<Connection> database;
  database.emplace(path, OpenMode::ReadWrite);
  TakeExclusiveUse(*database);

  const std::vector<std::string> problems = IntegrityProblems(*database, "integrity_check");
  if (problems.empty()) {
    return;
  }
  if (sqlite3_db_readonly(database->Handle(), "main") == 1) {
    throw Failure(kReadOnly, "Impossibile riparare " + Quoted(path) +
                                 ": il file è di sola lettura o mancano le autorizzazioni.");
  }
  if (OnlyIndexesAtFault(problems) && RebuildIndexes(*database)) {
    return;
  }
  Salvage(database, path);
}

}  // namespace collegamenti::engine
