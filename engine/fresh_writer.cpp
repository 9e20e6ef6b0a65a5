/*
 * Builds the fresh database of a repair by running, on one SQLite connection, the SQL statements
 * that a pipeline hands over one at a time. Apply sorts them: table rows, rows found without a
 * table, definitions, and the rest. A row that its table refuses goes to a side table instead of
 * being lost, and outcome_ keeps the tally. PutBackOrphans, KeepVirtualTables, MoveAside and
 * DropEmptySideTables work afterwards on what was written. Errors come in two sorts throughout:
 * those of the file itself (full, unreadable, busy) end the work with a Failure, while those of a
 * single row or object are mostly recorded and passed over.
 */
#include "engine/fresh_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/sqlite.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace collegamenti::engine::repair {
namespace {

// The fresh file's size is looked at every so many statements.
constexpr std::int64_t kStatementsBetweenSizeChecks = 256;
// At most this many statements that write rows are kept prepared (one per table and column list).
constexpr std::size_t kMostPlainStatements = 256;

// Binds a plain value (nothing binds NULL) to parameter `parameter`; the value must outlive the step.
void BindPlain(sqlite3_stmt* statement, int parameter, const PlainValue* value) {
  // A null pointer counts as SQL NULL, which is how PutBackFound fills the columns that a short
  // record lacks.
  switch (value != nullptr ? value->type : SQLITE_NULL) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(statement, parameter, value->integer);
      break;
    case SQLITE_TEXT:
      // SQLITE_STATIC makes SQLite keep a pointer to the bytes instead of a copy. The callers
      // therefore clear the bindings after the step, before plain_values_ is filled with the next
      // row.
      sqlite3_bind_text64(statement, parameter, value->bytes.data(), value->bytes.size(), SQLITE_STATIC,
                          SQLITE_UTF8);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob64(statement, parameter, value->bytes.data(), value->bytes.size(), SQLITE_STATIC);
      break;
    default:
      sqlite3_bind_null(statement, parameter);
      break;
  }
}

}  // namespace

std::int64_t SizeOf(platform::FileSystem& files, const std::string& path) {
  // A negative size counts as zero, so in CheckSize it cannot bring down the sum of the two files.
  return std::max<std::int64_t>(files.SizeOf(path), 0);
}

Failure FreshFileFailure(sqlite3* handle, int code, const std::string& fresh) {
  return FailureFor(code, fresh, handle);
}

// Tells an error of the file or of memory, which ends the repair, from one that concerns a single
// statement. The connection reports extended codes, so the low byte is taken first:
// SQLITE_IOERR_WRITE is 778, and 778 & 0xff gives 10, SQLITE_IOERR. A constraint error gives
// false, and the callers treat the row as refused.
bool IsFreshFileFailure(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_NOMEM ||
         primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_BUSY ||
         primary == SQLITE_PERM;
}

FreshWriter::FreshWriter(platform::FileSystem& files, std::string path, std::string original,
                         const std::vector<SchemaObject>& schema, std::int64_t size_limit)
    : files_(files),
      path_(std::move(path)),
      original_(std::move(original)),
      schema_(schema),
      size_limit_(size_limit),
      pipeline_([this](const char* sql) { Apply(sql); }) {
  // Without SQLITE_OPEN_CREATE the file must already exist. NOMUTEX leaves out the connection's
  // own lock, so two threads must not use it at the same time.
  const int opened = sqlite3_open_v2(
      path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (opened != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and the handle holds the error: the
    // failure is built before the handle is closed.
    const Failure failure = FreshFileFailure(db_, opened, path_);
    sqlite3_close(db_);
    db_ = nullptr;
    throw failure;
  }
  // No trigger of the damaged file may fire on the rows as they are written or moved aside.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  // The file is not in place yet: a crash loses only the fresh copy, which the next repair removes.
  try {
    // The rollback journal goes to memory but is not turned off: the savepoints used further down
    // could not be rolled back without one.
    Run("PRAGMA journal_mode = MEMORY");
    Run("PRAGMA synchronous = OFF");
  } catch (const Failure&) {
    // No destructor runs for an object whose constructor throws: the connection is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
  // Comes last, because the statements that the pipeline passes to Apply need the connection open
  // and set up.
  pipeline_.Start();
}

FreshWriter::~FreshWriter() {
  // The order matters. The pipeline is given up while the connection and the statements that Apply
  // uses still exist. The prepared statements go next, because sqlite3_close refuses to close a
  // connection that still has some and would leave the file open.
  pipeline_.Abandon();
  plain_statements_.clear();
  put_back_.reset();
  sqlite3_close(db_);
}

// For the writer's own statements, which have no fallback: whatever the error, it is thrown. Where
// a refusal can be tolerated, the code calls sqlite3_exec itself and looks at the result.
void FreshWriter::Run(const std::string& sql) {
  const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    throw FreshFileFailure(db_, result, path_);
  }
}

// Moves a row already written to the fresh file into its table's side table, as a copy followed by
// a delete inside one savepoint, so the row ends up in one place or the other and not in both.
// When no side table can be made, or either step does not touch exactly one row, the row stays
// where it is.
void FreshWriter::MoveAside(const SuspectRow& row) {
  auto side = side_names_.find(row.table);
  if (side == side_names_.end()) {
    const std::optional<std::string> created = CreateSideTable(row.table);
    if (!created) {
      return;
    }
    side = side_names_.emplace(row.table, *created).first;
  }
  // CreateSideTable left this list under the table's name. The same list serves both sides of the
  // copy, so the values match by position, and the row id lands in an ordinary column of the side
  // table called _rowid_.
  const std::string& columns = side_columns_[row.table];
  const std::string source = "main." + QuoteIdentifier(row.table);
  Run("SAVEPOINT spostamento");
  sqlite3_stmt* copy = nullptr;
  sqlite3_prepare_v2(db_,
                     ("INSERT INTO main." + QuoteIdentifier(side->second) + " (" + columns + ") SELECT " +
                      columns + " FROM " + source + " WHERE _rowid_ = ?1")
                         .c_str(),
                     -1, &copy, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> copy_owner(copy, sqlite3_finalize);
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db_, ("DELETE FROM " + source + " WHERE _rowid_ = ?1").c_str(), -1, &remove, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> remove_owner(remove, sqlite3_finalize);
  bool moved = false;
  if (copy != nullptr && remove != nullptr) {
    sqlite3_bind_int64(copy, 1, row.row_id);
    sqlite3_bind_int64(remove, 1, row.row_id);
    // The delete runs only after the copy has written exactly one row. If the row id does not
    // exist, the copy ends normally but changes 0 rows, so moved stays false and nothing is
    // deleted.
    moved = sqlite3_step(copy) == SQLITE_DONE && sqlite3_changes(db_) == 1 &&
            sqlite3_step(remove) == SQLITE_DONE && sqlite3_changes(db_) == 1;
  }
  if (moved) {
    Run("RELEASE spostamento");
    ++outcome_.damaged_aside[side->second];
  } else {
    // ROLLBACK TO undoes the work but leaves the savepoint open; the RELEASE after it closes it.
    // Without the second statement the transaction would stay open.
    Run("ROLLBACK TO spostamento");
    Run("RELEASE spostamento");
  }
}

// A side table can be left empty, because it is created before the first row is written to it and
// that row may then be refused or rolled back.
void FreshWriter::DropEmptySideTables() {
  for (auto side = side_names_.begin(); side != side_names_.end();) {
    const std::string table = "main." + QuoteIdentifier(side->second);
    sqlite3_stmt* any = nullptr;
    sqlite3_prepare_v2(db_, ("SELECT 1 FROM " + table + " LIMIT 1").c_str(), -1, &any, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> any_owner(any, sqlite3_finalize);
    if (any == nullptr || sqlite3_step(any) != SQLITE_DONE) {
      ++side;  // it holds a row, or cannot be read: it stays
      continue;
    }
    // The query above has run to its end, so it no longer reads the table and does not block the
    // drop.
    Run("DROP TABLE " + table);
    // Goes before the erase below, which destroys the key that side->first refers to.
    side_columns_.erase(side->first);
    side = side_names_.erase(side);
  }
}

// Goes through the lost-and-found table once the rows are written. It removes the entries that
// merely repeat an index, then returns the other rows to their table if exactly one table can have
// lost them. When the count comes to zero the table is dropped; its name stays in outcome_, so the
// count is what tells whether anything is left.
void FreshWriter::PutBackOrphans(const Blame& blame, const std::vector<SchemaObject>& schema) {
  if (outcome_.lost_and_found.empty()) {
    return;
  }
  const std::string found = "main." + QuoteIdentifier(outcome_.lost_and_found);
  if (blame.only_indexes) {
    Run("DROP TABLE " + found);
    outcome_.lost_and_found_rows = 0;
    return;
  }
  // Done before the choice of a table, since an index entry whose row is present is superfluous
  // however many tables were damaged.
  DropKnownIndexEntries(found, schema);
  const std::vector<std::string> rowid_tables = RowIdTables(blame.damaged_tables);
  // A found record carries values but not the name of its table. With two damaged tables there is
  // no telling which one it belongs to, and with a damaged schema the column list proves nothing:
  // in both cases the rows stay in the lost-and-found table.
  if (rowid_tables.size() != 1 || blame.schema_damaged) {
    if (outcome_.lost_and_found_rows == 0) {
      Run("DROP TABLE " + found);
    }
    return;
  }
  const std::optional<PutBackColumns> columns = ColumnsForPutBack(rowid_tables.front());
  if (!columns) {
    return;
  }
  // Covers both the inserts into the table and the deletes from the lost-and-found table, so a row
  // is not left in both places if the work stops between them.
  Run("SAVEPOINT ritorno");
  const std::optional<std::vector<std::int64_t>> put_back =
      MoveFoundRows(found, rowid_tables.front(), *columns);
  if (!put_back) {
    // A column the lost-and-found table lacks: nothing fits, and everything stays where it was found.
    Run("ROLLBACK TO ritorno");
    Run("RELEASE ritorno");
    return;
  }
  // What went back leaves the lost-and-found table; when nothing else is left there, the whole table
  // goes below instead.
  if (outcome_.lost_and_found_rows > 0) {
    RemoveFoundRows(found, *put_back);
  }
  Run("RELEASE ritorno");
  if (outcome_.lost_and_found_rows == 0) {
    Run("DROP TABLE " + found);
  }
}

// Copies the found rows that can belong to the table into it, and returns their positions in the
// lost-and-found table so that the caller can delete them there. An empty list means that no row
// went in; nullopt means that the statements could not be prepared and nothing was tried.
std::optional<std::vector<std::int64_t>> FreshWriter::MoveFoundRows(const std::string& found,
                                                                    const std::string& table,
                                                                    const PutBackColumns& columns) {
  std::string targets = "_rowid_";
  std::string values = "id";
  for (std::size_t i = 0; i < columns.names.size(); ++i) {
    // SQLite stores NULL in the record for an INTEGER PRIMARY KEY column, since its value is the
    // row id, already given as _rowid_. For a table t(k INTEGER PRIMARY KEY, a, b) the targets are
    // _rowid_, a, b and the values id, then found fields 1 and 2: the skipped column keeps its
    // place in the numbering.
    if (static_cast<int>(i) != columns.row_id_column) {
      targets += ", " + QuoteIdentifier(columns.names[i]);
      values += ", " + ColumnOfFound(i);
    }
  }
  sqlite3_stmt* rows = nullptr;
  // A record without an id does not come from a table with row ids, and one with more fields than
  // the table has columns cannot be its own. Fewer fields are accepted: SQLite does not rewrite
  // the old records when a column is added.
  sqlite3_prepare_v2(db_,
                     ("SELECT rowid FROM " + found + " WHERE id IS NOT NULL AND nfield <= " +
                      std::to_string(columns.names.size()) + " ORDER BY rowid")
                         .c_str(),
                     -1, &rows, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> rows_owner(rows, sqlite3_finalize);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db_,
                     ("INSERT OR IGNORE INTO main." + QuoteIdentifier(table) + " (" + targets + ") SELECT " +
                      values + " FROM " + found + " WHERE rowid = ?1")
                         .c_str(),
                     -1, &put, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> put_owner(put, sqlite3_finalize);
  if (rows == nullptr || put == nullptr) {
    return std::nullopt;
  }
  // These are row ids of the lost-and-found table itself, not the ids to be restored, which are in
  // its id column. They are collected first, so that the reading is over before the inserts begin.
  std::vector<std::int64_t> candidates;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    candidates.push_back(sqlite3_column_int64(rows, 0));
  }
  std::vector<std::int64_t> put_back;
  for (const std::int64_t candidate : candidates) {
    sqlite3_bind_int64(put, 1, candidate);
    const int result = sqlite3_step(put);
    // A statement must be reset before it can be bound again for the next candidate, whether or
    // not this step succeeded.
    sqlite3_reset(put);
    if (result != SQLITE_DONE) {
      if (IsFreshFileFailure(result)) {
        throw FreshFileFailure(db_, result, path_);
      }
      continue;
    }
    // OR IGNORE ends normally even when the row id or a unique value is already there, but changes
    // no row. The count is what separates a row that went back from one that must stay in the
    // lost-and-found table.
    if (sqlite3_changes(db_) == 1) {
      put_back.push_back(candidate);
      --outcome_.lost_and_found_rows;
    }
  }
  return put_back;
}

// A delete that fails is thrown and not skipped, unlike a refused insert: the row is already back
// in its table and would otherwise exist twice.
void FreshWriter::RemoveFoundRows(const std::string& found, const std::vector<std::int64_t>& rows) {
  sqlite3_stmt* remove = nullptr;
  if (sqlite3_prepare_v2(db_, ("DELETE FROM " + found + " WHERE rowid = ?1").c_str(), -1, &remove, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(remove);
    throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(remove, sqlite3_finalize);
  for (const std::int64_t row : rows) {
    sqlite3_bind_int64(remove, 1, row);
    if (sqlite3_step(remove) != SQLITE_DONE) {
      throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
    }
    sqlite3_reset(remove);
  }
}

// Looks for an object of any type under this exact name, upper and lower case being distinct, and
// only in the fresh file. NameTaken is the wider test, used to choose new names.
bool FreshWriter::Holds(const std::string& name) {
  sqlite3_stmt* lookup = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1", -1, &lookup, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(lookup);
    throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(lookup, sqlite3_finalize);
  sqlite3_bind_text(lookup, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  const int stepped = sqlite3_step(lookup);
  // An error is thrown, so that it is not mistaken for an absent object.
  if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
    throw FreshFileFailure(db_, stepped, path_);
  }
  return stepped == SQLITE_ROW;
}

// Stores one found row given as SQLite values, whereas InsertFound handles one given as statement
// text. It makes the lost-and-found table at the first need and widens it when a row has more
// fields than the earlier ones.
void FreshWriter::PutFound(std::int64_t root, std::int64_t page, sqlite3_value* row_id,
                           const std::vector<sqlite3_value*>& fields) {
  if (outcome_.lost_and_found.empty()) {
    std::string name = kLostAndFound;
    // Tries the plain name first, then the same name with _1, _2 and so on until one is free.
    for (int number = 1; NameTaken(name); ++number) {
      name = std::string(kLostAndFound) + "_" + std::to_string(number);
    }
    Run("CREATE TABLE main." + QuoteIdentifier(name) +
        "(rootpgno INTEGER, pgno INTEGER, nfield INTEGER, id INTEGER)");
    outcome_.lost_and_found = name;
    found_columns_ = 0;
  }
  const std::string table = "main." + QuoteIdentifier(outcome_.lost_and_found);
  // A negative count means that the width is not known yet, as when the table was made by a
  // statement that came through Apply. The columns are then counted, less the four fixed ones: 7
  // columns leave 3 for fields.
  if (found_columns_ < 0) {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) - 4 FROM pragma_table_info(?1, 'main')", -1, &count, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(count, sqlite3_finalize);
    sqlite3_bind_text(count, 1, outcome_.lost_and_found.c_str(), -1, SQLITE_TRANSIENT);
    if (count == nullptr || sqlite3_step(count) != SQLITE_ROW) {
      throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
    }
    found_columns_ = sqlite3_column_int64(count, 0);
  }
  // The member itself is the counter, so it still matches the table if an ALTER TABLE throws
  // half-way. With 3 field columns and a row of 5 fields, two columns are added.
  for (; found_columns_ < static_cast<std::int64_t>(fields.size()); ++found_columns_) {
    Run("ALTER TABLE " + table + " ADD COLUMN " + ColumnOfFound(static_cast<std::size_t>(found_columns_)));
  }
  std::string columns = "rootpgno, pgno, nfield, id";
  std::string values = "?1, ?2, ?3, ?4";
  // The first four parameters are the fixed columns, so field 0 is ?5, field 1 is ?6, and so on;
  // the bindings below use the same shift.
  for (std::size_t field = 0; field < fields.size(); ++field) {
    columns += ", " + ColumnOfFound(field);
    values += ", ?" + std::to_string(field + 5);
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db_, ("INSERT INTO " + table + "(" + columns + ") VALUES (" + values + ")").c_str(),
                         -1, &insert, nullptr) != SQLITE_OK) {
    sqlite3_finalize(insert);
    throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(insert, sqlite3_finalize);
  sqlite3_bind_int64(insert, 1, root);
  sqlite3_bind_int64(insert, 2, page);
  sqlite3_bind_int64(insert, 3, static_cast<std::int64_t>(fields.size()));
  sqlite3_bind_value(insert, 4, row_id);
  for (std::size_t field = 0; field < fields.size(); ++field) {
    sqlite3_bind_value(insert, static_cast<int>(field) + 5, fields[field]);
  }
  const int stepped = sqlite3_step(insert);
  if (stepped != SQLITE_DONE) {
    throw FreshFileFailure(db_, stepped, path_);
  }
  ++outcome_.lost_and_found_rows;
}

// Counts everything in the schema but the lost-and-found table. Automatic indexes are included,
// and so are side tables, so the result depends on when it is called.
std::int64_t FreshWriter::CountObjects() {
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM main.sqlite_schema WHERE name IS NOT ?1", -1, &count,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(count);
    throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(count, sqlite3_finalize);
  sqlite3_bind_text(count, 1, outcome_.lost_and_found.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(count) != SQLITE_ROW) {
    throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
  }
  return sqlite3_column_int64(count, 0);
}

namespace {

bool IdentifierByte(unsigned char c) {
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters and keep such names in one piece. The
  // parameter is unsigned because a plain char may be negative there, and the comparison would
  // fail.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

// True when `sql` names `name` (in any case) as an identifier, bare or quoted; string literals are passed
// over.
bool NamesIdentifier(std::string_view sql, std::string_view name) {
  for (std::size_t at = 0; at < sql.size();) {
    const char c = sql[at];
    if (c == '\'') {
      // A doubled quote needs no special case: 'it''s' is read as two literals side by side, 'it'
      // and 's', and both are skipped.
      const std::size_t end = sql.find('\'', at + 1);
      at = end == std::string_view::npos ? sql.size() : end + 1;
      continue;
    }
    std::string token;
    if (c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::size_t end = at + 1;
      for (; end < sql.size(); ++end) {
        if (sql[end] == close) {
          // Inside double quotes or backquotes a doubled mark stands for one: "a""b" gives the
          // token a"b. Square brackets have no such escape, so the first ] closes the name.
          if (close != ']' && end + 1 < sql.size() && sql[end + 1] == close) {
            token.push_back(close);
            ++end;
            continue;
          }
          break;
        }
        token.push_back(sql[end]);
      }
      // If the closing mark is missing, this goes one past the end of the text and the outer loop
      // simply stops.
      at = end + 1;
    } else if (IdentifierByte(static_cast<unsigned char>(c))) {
      std::size_t end = at;
      while (end < sql.size() && IdentifierByte(static_cast<unsigned char>(sql[end]))) {
        ++end;
      }
      token = std::string(sql.substr(at, end - at));
      at = end;
    } else {
      ++at;
      continue;
    }
    if (token.size() == name.size() && platform::LowerCaseAscii(token) == platform::LowerCaseAscii(name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Checks each virtual table in turn. One that cannot be opened, or that is unsound and cannot be
// rebuilt, is reported in outcome_ and removed at the end together with what depends on it. A root
// page of 0 is what marks a virtual table in the schema.
void FreshWriter::KeepVirtualTables() {
  // The recovery wrote each virtual table's definition straight into the schema table: the connection
  // reads its schema again before it can see them.
  Run("PRAGMA writable_schema = RESET");
  std::vector<std::pair<std::string, std::string>> tables;  // name, definition
  {
    // The list is read to its end and its statement finalized before the loop, which changes the
    // schema it is read from.
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT name, sql FROM main.sqlite_schema WHERE type = 'table' AND rootpage = 0 "
                           "AND sql IS NOT NULL ORDER BY rowid",
                           -1, &list, nullptr) != SQLITE_OK) {
      sqlite3_finalize(list);
      throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
    while (sqlite3_step(list) == SQLITE_ROW) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(list, 1)));
    }
  }
  std::vector<std::string> dropped;
  for (const auto& [name, definition] : tables) {
    sqlite3_stmt* probe = nullptr;
    // Preparing the query is enough to make SQLite connect the table through its module, so an
    // unknown module shows up here without a row being read.
    const int prepared = sqlite3_prepare_v2(
        db_, ("SELECT * FROM main." + QuoteIdentifier(name) + " LIMIT 0").c_str(), -1, &probe, nullptr);
    sqlite3_finalize(probe);
    if (prepared != SQLITE_OK) {
      if (IsFreshFileFailure(prepared)) {
        throw FreshFileFailure(db_, prepared, path_);
      }
      // The message still describes the failed preparation: a failed prepare leaves probe null,
      // and finalizing a null statement does nothing.
      outcome_.not_recreated.push_back(
          {name, std::string("tabella virtuale non utilizzabile: ") + sqlite3_errmsg(db_)});
      dropped.push_back(name);
      continue;
    }
    if (VirtualTableSound(name)) {
      continue;
    }
    // The check is repeated because the second way of rebuilding, dropping and making the table
    // again, does not check its own result.
    if (RebuildVirtualTable(name, definition) && VirtualTableSound(name)) {
      outcome_.rebuilt.push_back(name);
      continue;
    }
    outcome_.not_recreated.push_back({name, "il suo indice non si è potuto ricostruire"});
    dropped.push_back(name);
  }
  // Done once after the loop, so that the search for dependents knows the full list of tables that
  // go.
  DropWithDependents(dropped);
}

// Sound means exactly one row of result, the text "ok". Other rows describe problems, and a check
// that cannot be prepared or run also counts as unsound, unless the error is one of the file,
// which is thrown.
bool FreshWriter::VirtualTableSound(const std::string& name) {
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db_, ("PRAGMA main.integrity_check(" + QuoteIdentifier(name) + ")").c_str(), -1,
                         &check, nullptr) != SQLITE_OK) {
    sqlite3_finalize(check);
    return false;
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(check, sqlite3_finalize);
  const int stepped = sqlite3_step(check);
  if (stepped != SQLITE_ROW && IsFreshFileFailure(stepped)) {
    throw FreshFileFailure(db_, stepped, path_);
  }
  return stepped == SQLITE_ROW && sqlite3_column_type(check, 0) == SQLITE_TEXT &&
         std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok" &&
         sqlite3_step(check) == SQLITE_DONE;
}

// Tries two ways inside a single savepoint: the table's own rebuild command first, then dropping
// the table, making it again and inserting its rows. If both fail, the table is put back as it was
// and the result is false.
bool FreshWriter::RebuildVirtualTable(const std::string& name, const std::string& definition) {
  const std::string table = "main." + QuoteIdentifier(name);
  // Full-text tables rebuild their index from the content they keep.
  Run("SAVEPOINT ricostruzione");
  // Full-text tables take commands through a hidden column that bears the table's own name. A
  // table without such a column gives an error here, which leads to the second way.
  const int rebuilt = sqlite3_exec(
      db_, ("INSERT INTO " + table + "(" + QuoteIdentifier(name) + ") VALUES ('rebuild')").c_str(), nullptr,
      nullptr, nullptr);
  if (rebuilt == SQLITE_OK && VirtualTableSound(name)) {
    Run("RELEASE ricostruzione");
    return true;
  }
  if (rebuilt != SQLITE_OK && IsFreshFileFailure(rebuilt)) {
    throw FreshFileFailure(db_, rebuilt, path_);
  }
  // Undoes the attempt but keeps the savepoint open, and the second way goes on under it.
  Run("ROLLBACK TO ricostruzione");
  // Others (R-tree, geopoly) are made again, empty, from their definition, and the rows that can still be
  // read from them are put back.
  std::vector<std::string> columns;
  {
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db_, "SELECT name FROM pragma_table_xinfo(?1, 'main') ORDER BY cid", -1, &list,
                       nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
    sqlite3_bind_text(list, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    while (list != nullptr && sqlite3_step(list) == SQLITE_ROW) {
      const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
      columns.emplace_back(column != nullptr ? column : "");
    }
  }
  std::string names = "rowid";
  std::string parameters = "?1";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names += ", " + QuoteIdentifier(columns[i]);
    parameters += ", ?" + std::to_string(i + 2);
  }
  // Carries the verdict through the following steps: each runs only while the earlier ones have
  // succeeded, and a false one leads to the rollback at the end.
  bool remade = !columns.empty();
  std::vector<std::vector<std::string>> rows;  // each value as quote() writes it, to be read back as is
  if (remade) {
    sqlite3_stmt* read = nullptr;
    // quote() writes a value as an SQL literal: NULL, 1.5, 'it''s', X'00FF'. The rows can thus be
    // put into an INSERT as text with no regard to their types. The row id comes first, in the
    // same order as in names.
    std::string quoted = "quote(rowid)";
    for (const std::string& column : columns) {
      quoted += ", quote(" + QuoteIdentifier(column) + ")";
    }
    sqlite3_prepare_v2(db_, ("SELECT " + quoted + " FROM " + table).c_str(), -1, &read, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(read, sqlite3_finalize);
    // What the damaged index still gives, up to the first entry it cannot read.
    while (read != nullptr && sqlite3_step(read) == SQLITE_ROW) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int column = 0; column < sqlite3_column_count(read); ++column) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(read, column));
        row.emplace_back(value != nullptr ? value : "NULL");
      }
    }
    // Only a query that could not be prepared ends the attempt. One that stopped half-way leaves
    // the rows read so far, and those are used.
    remade = read != nullptr;
  }
  if (remade) {
    // From here until the inserts are done, the rows exist only in memory and behind the
    // savepoint, so any failure has to reach the rollback.
    remade = sqlite3_exec(db_, ("DROP TABLE " + table).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
             sqlite3_exec(db_, definition.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  for (std::size_t row = 0; remade && row < rows.size(); ++row) {
    std::string values;
    for (const std::string& value : rows[row]) {
      values += (values.empty() ? "" : ", ") + value;
    }
    const int put =
        sqlite3_exec(db_, ("INSERT INTO " + table + "(" + names + ") VALUES (" + values + ")").c_str(),
                     nullptr, nullptr, nullptr);
    if (put != SQLITE_OK && IsFreshFileFailure(put)) {
      throw FreshFileFailure(db_, put, path_);
    }
    // One refused row ends the loop and the whole attempt is rolled back: the table is remade with
    // the rows that were read, or not at all.
    remade = put == SQLITE_OK;
  }
  if (remade) {
    Run("RELEASE ricostruzione");
    return true;
  }
  Run("ROLLBACK TO ricostruzione");
  Run("RELEASE ricostruzione");
  return false;
}

void FreshWriter::DropWithDependents(const std::vector<std::string>& tables) {
  if (tables.empty()) {
    return;
  }
  // The triggers and views that name a dropped table would make the application's statements fail: they
  // go too, and so, in turn, do the views and triggers that name a view that went.
  std::vector<std::pair<std::string, std::string>> dependents;  // name, type
  std::vector<std::string> gone = tables;
  // Repeats until a pass finds nothing new, since an object may depend on one listed after it. Say
  // view A reads view B, B reads a dropped table, and A comes first: the first pass takes B, the
  // second takes A, and the third finds nothing and ends the loop.
  for (bool more = true; more;) {
    more = false;
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT name, type, sql FROM main.sqlite_schema WHERE type IN ('trigger', 'view') AND "
                       "sql IS NOT NULL ORDER BY rowid",
                       -1, &list, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
    while (list != nullptr && sqlite3_step(list) == SQLITE_ROW) {
      const std::string name(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
      const std::string type(reinterpret_cast<const char*>(sqlite3_column_text(list, 1)));
      const std::string sql(reinterpret_cast<const char*>(sqlite3_column_text(list, 2)));
      if (std::find(gone.begin(), gone.end(), name) != gone.end()) {
        continue;
      }
      for (const std::string& table : gone) {
        if (NamesIdentifier(sql, table)) {
          dependents.emplace_back(name, type);
          outcome_.not_recreated.push_back({name, std::string(type == "view" ? "la vista" : "il trigger") +
                                                      " si riferisce a " + Quoted(table) +
                                                      ", che non è stata ricreata"});
          // The inner loop walks this same vector, and growing it can invalidate both the iterator
          // and `table`. The message above is therefore built first, and the break follows before
          // either is used again.
          gone.push_back(name);
          more = true;
          break;
        }
      }
    }
  }
  // The rows are deleted from the schema table directly, because DROP TABLE needs the table's
  // module and fails when that is not available.
  Run("PRAGMA writable_schema = ON");
  for (const std::string& name : gone) {
    sqlite3_stmt* drop = nullptr;
    // The root page condition keeps an ordinary table out of this: deleting only its schema row
    // would leave its pages in the file with no owner.
    sqlite3_prepare_v2(db_,
                       "DELETE FROM main.sqlite_schema WHERE name = ?1 AND (type IN ('trigger', 'view') OR "
                       "(type = 'table' AND rootpage = 0))",
                       -1, &drop, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(drop, sqlite3_finalize);
    sqlite3_bind_text(drop, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (drop == nullptr || sqlite3_step(drop) != SQLITE_DONE) {
      throw FreshFileFailure(db_, sqlite3_errcode(db_), path_);
    }
  }
  // Closes the schema table to writing again and makes the connection reread it, so that it
  // forgets the objects just removed.
  Run("PRAGMA writable_schema = RESET");
}

// Receives the pipeline's statements one by one. The order of the tests matters: the
// lost-and-found table must be recognised before the general CREATE case, which tolerates errors,
// because the rows that follow need that table and its name.
void FreshWriter::Apply(const char* text) {
  const std::string_view sql(text);
  if (++statements_ % kStatementsBetweenSizeChecks == 0) {
    CheckSize();
  }
  if (StartsWith(sql, kRowInsertPrefix)) {
    InsertRow(sql);
    return;
  }
  if (!outcome_.lost_and_found.empty() &&
      StartsWith(sql, "INSERT INTO " + outcome_.lost_and_found + " VALUES(")) {
    // The second argument is the offset of the first value, just past the opening bracket: 12
    // characters, the table's name, then 8 more. A false result means that the row went back to
    // its own table, so it is not counted here.
    if (InsertFound(sql,
                    std::strlen("INSERT INTO ") + outcome_.lost_and_found.size() + std::strlen(" VALUES("))) {
      ++outcome_.lost_and_found_rows;
    }
    return;
  }
  if (StartsWith(sql, std::string("CREATE TABLE ") + kLostAndFound)) {
    // The extension picks the name (numbered when the file already has one): it comes next.
    const std::size_t begin = std::strlen("CREATE TABLE ");
    outcome_.lost_and_found = std::string(sql.substr(begin, sql.find('(') - begin));
    RunHanded(sql);
    return;
  }
  if (StartsWith(sql, "CREATE ")) {
    // An object of the damaged file. One that cannot be made here (an unknown collation, say) is left
    // out and reported; its definition stays in the kept original.
    const int result = sqlite3_exec(db_, text, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      if (IsFreshFileFailure(result)) {
        throw FreshFileFailure(db_, result, path_);
      }
      outcome_.not_recreated.push_back({NameOfDefinition(sql), sqlite3_errmsg(db_)});
    }
    return;
  }
  // The remaining statements have no fallback: an error in one of them ends the repair.
  RunHanded(sql);
}

// Deletes the found records that are entries of a known index and whose row is present in its
// table. An entry holds the key columns followed by the row id, and has no id of its own. For an
// index on (city, name) that means 3 fields: field 0 is compared with city, field 1 with name and
// field 2 with the row id.
void FreshWriter::DropKnownIndexEntries(const std::string& found, const std::vector<SchemaObject>& schema) {
  for (const SchemaObject& index : schema) {
    if (index.type != "index" || index.root_page <= 0) {
      continue;
    }
    const SchemaObject* table = FindObject(schema, index.table);
    // In a table without row ids an index entry ends with the primary key, so the comparison below
    // would not apply.
    if (table == nullptr || RowIdTables({table->name}).empty()) {
      continue;
    }
    std::vector<std::string> key;
    bool plain = true;
    {
      sqlite3_stmt* columns = nullptr;
      sqlite3_prepare_v2(db_,
                         "SELECT cid, name FROM pragma_index_xinfo(?1, 'main') WHERE key = 1 ORDER BY seqno",
                         -1, &columns, nullptr);
      const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(columns, sqlite3_finalize);
      if (columns == nullptr) {
        continue;
      }
      sqlite3_bind_text(columns, 1, index.name.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(columns) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns, 1));
        // A negative cid stands for the row id or an expression, which is not a column that can be
        // compared by name. Such an index is skipped whole.
        plain = plain && sqlite3_column_int(columns, 0) >= 0 && name != nullptr;
        key.emplace_back(name != nullptr ? name : "");
      }
    }
    // The key is also empty when the index was not recreated in the fresh file.
    if (!plain || key.empty()) {
      continue;
    }
    std::string matches = "t._rowid_ = f." + ColumnOfFound(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
      // IS, unlike =, also matches NULL with NULL, so entries with empty keys are recognised too.
      matches += " AND t." + QuoteIdentifier(key[i]) + " IS f." + ColumnOfFound(i);
    }
    const std::string sql =
        "DELETE FROM " + found + " AS f WHERE f.id IS NULL AND f.nfield = " + std::to_string(key.size() + 1) +
        " AND EXISTS (SELECT 1 FROM main." + QuoteIdentifier(table->name) + " AS t WHERE " + matches + ")";
    const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) {
      outcome_.lost_and_found_rows -= sqlite3_changes64(db_);
    } else if (IsFreshFileFailure(result)) {
      throw FreshFileFailure(db_, result, path_);
    }
    // Otherwise (a column the lost-and-found table lacks, say): the entries stay.
  }
}

void FreshWriter::RunHanded(std::string_view sql) {
  // The view is copied into a string because sqlite3_exec needs a terminating zero, which a view
  // does not promise.
  const int result = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    throw FreshFileFailure(db_, result, path_);
  }
}

// Finds the object whose definition is this exact text. If there is none, the first 60 bytes of
// the statement serve as the name in the report.
std::string FreshWriter::NameOfDefinition(std::string_view sql) const {
  for (const SchemaObject& object : schema_) {
    if (!object.sql.empty() && object.sql == sql) {
      return object.name;
    }
  }
  return std::string(sql.substr(0, 60));
}

// Runs an insert with the first `count` entries of plain_values_ through a prepared statement that
// is kept for the next rows of the same shape. Returns nullopt when no statement is available, so
// the caller must run the text itself; otherwise the step's result code, with `written` true only
// if one row went in. Errors of the file are thrown.
std::optional<int> FreshWriter::RunPlain(std::string_view head, std::size_t count, bool& written) {
  // The number of values is part of the key, because the same head with 3 and with 4 values needs
  // two different statements.
  std::string key(head);
  key += std::to_string(count);
  auto cached = plain_statements_.find(key);
  if (cached == plain_statements_.end()) {
    // Nothing is evicted when the store is full: the shapes already in it keep their statements,
    // and new ones go through their text.
    if (plain_statements_.size() >= kMostPlainStatements) {
      return std::nullopt;
    }
    std::string text(head);
    // For 3 values this appends "?1, ?2, ?3" to the head, which already ends with the opening
    // bracket.
    for (std::size_t value = 1; value <= count; ++value) {
      text += (value == 1 ? "?" : ", ?") + std::to_string(value);
    }
    text += ")";
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(prepared);
      return std::nullopt;
    }
    cached = plain_statements_.emplace(std::move(key), StatementOwner(prepared, sqlite3_finalize)).first;
  }
  sqlite3_stmt* statement = cached->second.get();
  for (std::size_t index = 0; index < count; ++index) {
    BindPlain(statement, static_cast<int>(index) + 1, &plain_values_[index]);
  }
  const int result = sqlite3_step(statement);
  // Both tests are needed. An insert ignored by its conflict clause ends with SQLITE_DONE but
  // changes no row, and after an error sqlite3_changes still tells of an earlier statement.
  written = result == SQLITE_DONE && sqlite3_changes(db_) == 1;
  std::optional<Failure> failure;
  if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
    // The failure is built while the connection still holds the error but thrown only after the
    // reset, so the kept statement is left ready for use and without pointers into plain_values_.
    failure = FreshFileFailure(db_, result, path_);
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (failure) {
    throw *failure;
  }
  return result;
}

// Names the tables that may take found rows back as they arrive; PutBackFound makes the choice at
// the first such row. Has to be called before those rows come, otherwise they go to the
// lost-and-found table. PutBackOrphans applies the same two conditions afterwards.
void FreshWriter::PutBackInto(const Blame& blame) {
  if (!blame.only_indexes && !blame.schema_damaged) {
    put_back_candidates_ = blame.damaged_tables;
  }
}

// Keeps the names that are ordinary tables with row ids in the fresh file. Views, virtual tables,
// tables declared WITHOUT ROWID and names that are not there drop out.
std::vector<std::string> FreshWriter::RowIdTables(const std::vector<std::string>& names) {
  std::vector<std::string> tables;
  for (const std::string& name : names) {
    sqlite3_stmt* kind = nullptr;
    sqlite3_prepare_v2(db_, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main' AND type = 'table'",
                       -1, &kind, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(kind, sqlite3_finalize);
    sqlite3_bind_text(kind, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (kind != nullptr && sqlite3_step(kind) == SQLITE_ROW && sqlite3_column_int(kind, 0) == 0) {
      tables.push_back(name);
    }
  }
  return tables;
}

// Tries to put one found row straight back into its table. plain_values_ holds the root page, the
// page, the number of fields, the row id and then the fields. False means that the row was not
// written and the caller must store it in the lost-and-found table.
bool FreshWriter::PutBackFound(std::size_t count) {
  if (!put_back_candidates_.empty()) {
    // The tables are in the fresh file by the time the rows found off them come.
    const std::vector<std::string> tables = RowIdTables(put_back_candidates_);
    // The choice is made once. If it does not leave exactly one table, put_back_table_ stays empty
    // and later rows return at the test below.
    put_back_candidates_.clear();
    if (tables.size() == 1) {
      put_back_table_ = tables.front();
    }
  }
  if (put_back_table_.empty() || count < 4 || plain_values_[2].type != SQLITE_INTEGER ||
      plain_values_[3].type != SQLITE_INTEGER) {
    return false;
  }
  if (!put_back_) {
    // The table's stored columns in record order, and which of them (if any) is the row id itself.
    const std::optional<PutBackColumns> columns = ColumnsForPutBack(put_back_table_);
    if (!columns) {
      // Clearing the name turns the attempt off for the rows that follow, so the preparation is
      // not repeated for each of them.
      put_back_table_.clear();
      return false;
    }
    std::string targets = "_rowid_";
    std::string values = "?1";
    for (std::size_t i = 0; i < columns->names.size(); ++i) {
      if (static_cast<int>(i) != columns->row_id_column) {
        targets += ", " + QuoteIdentifier(columns->names[i]);
        // The number follows the column's place, skipped or not. For t(k INTEGER PRIMARY KEY, a,
        // b) the values are ?1, ?3, ?4, and the binding loop below leaves out ?2 in the same way.
        values += ", ?" + std::to_string(i + 2);
      }
    }
    sqlite3_stmt* put = nullptr;
    if (sqlite3_prepare_v3(db_,
                           ("INSERT OR IGNORE INTO main." + QuoteIdentifier(put_back_table_) + " (" +
                            targets + ") VALUES (" + values + ")")
                               .c_str(),
                           -1, SQLITE_PREPARE_PERSISTENT, &put, nullptr) != SQLITE_OK) {
      sqlite3_finalize(put);
      put_back_table_.clear();
      return false;
    }
    put_back_.emplace(put, sqlite3_finalize);
    put_back_columns_ = *columns;
  }
  const std::int64_t fields = plain_values_[2].integer;
  // The declared number of fields comes from the row itself, so it is checked against both the
  // table's columns and the values really read before it is used as an index.
  if (fields < 0 || fields > static_cast<std::int64_t>(put_back_columns_.names.size()) ||
      static_cast<std::size_t>(fields) + 4 > count) {
    return false;
  }
  sqlite3_stmt* put = put_back_->get();
  BindPlain(put, 1, &plain_values_[3]);
  for (std::size_t i = 0; i < put_back_columns_.names.size(); ++i) {
    if (static_cast<int>(i) != put_back_columns_.row_id_column) {
      // With 2 fields and a table of 3 columns, the first two take plain_values_[4] and [5] and
      // the third gets NULL.
      BindPlain(put, static_cast<int>(i) + 2,
                i < static_cast<std::size_t>(fields) ? &plain_values_[4 + i] : nullptr);
    }
  }
  const int result = sqlite3_step(put);
  // A row that meets an existing row id or unique value is ignored without an error. It counts as
  // not written, so the caller keeps it in the lost-and-found table.
  const bool written = result == SQLITE_DONE && sqlite3_changes(db_) == 1;
  std::optional<Failure> failure;
  if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
    failure = FreshFileFailure(db_, result, path_);
  }
  sqlite3_reset(put);
  sqlite3_clear_bindings(put);
  if (failure) {
    throw *failure;
  }
  return written;
}

// Gives the table's columns in the order in which a record stores them, and notes which one is
// merely another name for the row id. Returns nullopt when that order cannot be relied on or the
// table has no columns to list.
std::optional<FreshWriter::PutBackColumns> FreshWriter::ColumnsForPutBack(const std::string& table) {
  PutBackColumns columns;
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(
      db_,
      "SELECT name, hidden, pk, upper(type) = 'INTEGER', (SELECT count(*) FROM "
      "pragma_table_xinfo(?1, 'main') WHERE pk > 0) FROM pragma_table_xinfo(?1, 'main') ORDER BY cid",
      -1, &list, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
  if (list == nullptr) {
    return std::nullopt;
  }
  sqlite3_bind_text(list, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(list) == SQLITE_ROW) {
    if (sqlite3_column_int(list, 1) != 0) {
      return std::nullopt;  // hidden or generated columns: the record order is not the declared one
    }
    // A column stands for the row id only if it is the whole primary key and its type is exactly
    // INTEGER. INT PRIMARY KEY does not qualify, nor does an INTEGER column in a key of two
    // columns.
    if (sqlite3_column_int(list, 2) == 1 && sqlite3_column_int(list, 3) != 0 &&
        sqlite3_column_int(list, 4) == 1) {
      columns.row_id_column = static_cast<int>(columns.names.size());
    }
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
    columns.names.emplace_back(name != nullptr ? name : "");
  }
  if (columns.names.empty()) {
    return std::nullopt;
  }
  return columns;
}

// Handles a found row given as text. True means that it is now in the lost-and-found table and is
// to be counted, false that it went back to its own table.
bool FreshWriter::InsertFound(std::string_view sql, std::size_t values_at) {
  std::size_t count = 0;
  bool written = false;
  std::optional<int> result;
  if (ReadPlainValues(sql, values_at, plain_values_, count)) {
    if (PutBackFound(count)) {
      return false;
    }
    result = RunPlain(sql.substr(0, values_at), count, written);
  }
  // No result means that the values were not plain or that no prepared statement was available:
  // SQLite then parses the original text.
  if (!result) {
    RunHanded(sql);
  } else if (*result != SQLITE_DONE) {
    // Even an error of the single row is thrown here, since the row has no further table to go to.
    throw FreshFileFailure(db_, *result, path_);
  }
  return true;
}

// Writes a table row, by the prepared statement if its values are plain and otherwise by its own
// text. Either way a refused row goes to PutAside, and if that fails too it is counted in
// rows_not_written, so no refused row goes unrecorded.
void FreshWriter::InsertRow(std::string_view sql) {
  std::string_view head;
  std::size_t count = 0;
  bool written = false;
  if (ParsePlainRow(sql, head, plain_values_, count)) {
    const std::optional<int> result = RunPlain(head, count, written);
    if (written) {
      return;
    }
    // A result that did not write means that the table refused the row, and running the text would
    // only repeat that. Without a result nothing has been tried yet, and the text is run below.
    if (result) {
      // Refused: set aside below, as when SQLite's parser has read the text.
      const std::optional<RowInsert> row = ParseRowInsert(sql);
      if (!row || !PutAside(*row)) {
        ++outcome_.rows_not_written;
      }
      return;
    }
  }
  sqlite3_stmt* insert = nullptr;
  int result = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &insert, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(insert, sqlite3_finalize);
  if (result == SQLITE_OK) {
    result = sqlite3_step(insert);
    if (result == SQLITE_DONE && sqlite3_changes(db_) == 1) {
      return;
    }
  }
  if (result != SQLITE_DONE && IsFreshFileFailure(result)) {
    throw FreshFileFailure(db_, result, path_);
  }
  // Refused (ignored by its conflict clause, or a value the table cannot take): set it aside.
  const std::optional<RowInsert> row = ParseRowInsert(sql);
  if (!row || !PutAside(*row)) {
    ++outcome_.rows_not_written;
  }
}

// Stores a refused row in its table's side table, making that table at the first need. The column
// list and the values are taken as text from the original statement, so the side table must have
// columns of the same names, which CreateSideTable provides.
bool FreshWriter::PutAside(const RowInsert& row) {
  auto side = side_names_.find(row.table);
  if (side == side_names_.end()) {
    const std::optional<std::string> created = CreateSideTable(row.table);
    if (!created) {
      return false;
    }
    side = side_names_.emplace(row.table, *created).first;
  }
  const std::string sql =
      "INSERT INTO main." + QuoteIdentifier(side->second) + std::string(row.columns_and_values);
  const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    if (IsFreshFileFailure(result)) {
      throw FreshFileFailure(db_, result, path_);
    }
    return false;
  }
  // Counted apart from damaged_aside, which MoveAside uses, though both kinds of row can share one
  // side table.
  ++outcome_.set_aside[side->second];
  return true;
}

bool FreshWriter::NameTaken(const std::string& name) const {
  // The names of the damaged file count as taken even if their objects are not in the fresh file
  // yet: a new table must not occupy a name whose definition is still to come.
  if (FindObject(schema_, name) != nullptr) {
    return true;
  }
  sqlite3_stmt* lookup = nullptr;
  sqlite3_prepare_v2(db_, "SELECT 1 FROM main.sqlite_schema WHERE name = ?1 COLLATE NOCASE", -1, &lookup,
                     nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(lookup, sqlite3_finalize);
  sqlite3_bind_text(lookup, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // Only a search that ends without a row proves the name free. An error counts as taken, and the
  // caller goes on to another name.
  return lookup == nullptr || sqlite3_step(lookup) != SQLITE_DONE;
}

// Makes the table that receives the refused or damaged rows of `table` and returns its name, or
// nullopt if it cannot be made. It fills side_columns_; the callers record the name in
// side_names_.
std::optional<std::string> FreshWriter::CreateSideTable(const std::string& table) {
  std::string columns;
  {
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db_, "SELECT name, hidden FROM pragma_table_xinfo(?1, 'main') ORDER BY cid", -1, &list,
                       nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(list, sqlite3_finalize);
    if (list == nullptr) {
      return std::nullopt;
    }
    sqlite3_bind_text(list, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    bool without_row_id = false;
    {
      sqlite3_stmt* kind = nullptr;
      sqlite3_prepare_v2(db_, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'", -1, &kind,
                         nullptr);
      const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> kind_owner(kind, sqlite3_finalize);
      sqlite3_bind_text(kind, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      without_row_id =
          kind != nullptr && sqlite3_step(kind) == SQLITE_ROW && sqlite3_column_int(kind, 0) != 0;
    }
    if (!without_row_id) {
      // Here _rowid_ becomes an ordinary column that keeps the row's original number. A table
      // without row ids has none to keep.
      columns = "_rowid_";
    }
    while (sqlite3_step(list) == SQLITE_ROW) {
      // Generated columns (hidden 2 and 3) are computed, not stored: the extension does not write them.
      if (sqlite3_column_int(list, 1) == 0 || sqlite3_column_int(list, 1) == 1) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
        columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(name != nullptr ? name : "");
      }
    }
  }
  if (columns.empty()) {
    return std::nullopt;
  }
  // Stored before the table exists. If the creation fails, the entry is not read, because
  // MoveAside gets to it only after a success, and a later attempt overwrites it.
  side_columns_[table] = columns;
  // SQLite refuses new tables whose names begin with sqlite_, so a name that InternalName picks
  // out is given a prefix.
  const std::string base = (InternalName(table) ? "tabella_" + table : table) + "_righe_scartate";
  std::string name;
  for (int number = 1;; ++number) {
    // For a table clienti the names tried are clienti_righe_scartate, then
    // clienti_righe_scartate_2, _3 and so on.
    name = base + (number == 1 ? std::string() : "_" + std::to_string(number));
    if (!NameTaken(name)) {
      break;
    }
    if (number >= 1000) {
      return std::nullopt;
    }
  }
  // The columns have neither types nor constraints, so the side table takes values that the real
  // table refused and does not convert them.
  const int result =
      sqlite3_exec(db_, ("CREATE TABLE main." + QuoteIdentifier(name) + " (" + columns + ")").c_str(),
                   nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    if (IsFreshFileFailure(result)) {
      throw FreshFileFailure(db_, result, path_);
    }
    return std::nullopt;
  }
  return name;
}

// A size equal to the limit still passes. Apply calls this once every 256 statements, so the file
// can go somewhat over the limit before it is noticed.
void FreshWriter::CheckSize() const {
  const std::int64_t size = SizeOf(files_, path_) + SizeOf(files_, path_ + "-journal");
  if (size > size_limit_) {
    // The shift by 20 turns bytes into whole megabytes: a limit of 52428800 is shown as 50.
    throw Failure(kDatabaseDamaged, "Impossibile riparare " + Quoted(original_) +
                                        ": la copia ricostruita supera " + std::to_string(size_limit_ >> 20) +
                                        " MB, troppo per il file danneggiato. Il file è rimasto com'era.");
  }
}

}  // namespace collegamenti::engine::repair
